#pragma once
// TokenThread: follows token insertion and removal and reports each outcome
// to the main window through the queued signal sendMessage.
#include <QThread>

class TavrikApi;

class TokenThread : public QThread {
    Q_OBJECT
public:
    explicit TokenThread(QObject* parent = nullptr) : QThread(parent) {}
    ~TokenThread() override;
    int LoadTokenObj(TavrikApi* api);

    // Pause after a failed wait, and between two polls without an event.
    static constexpr int kFailPauseMs = 1000;
    static constexpr int kPollMs = 300;

Q_SIGNALS:
    // 0 slot event, 1 wait failed, 2 slot information failed.
    void sendMessage(long status);

protected:
    void run() override;

private:
    // Sleeps up to ms, returning early when the program quits.
    static void pause(int ms);

    TavrikApi* api_ = nullptr;
};
