#include "token_thread.h"

#include <QDebug>

#include "globals.h"
#include "tavrik_api.h"

TokenThread::~TokenThread()
{
    // The window stops the loop (g_exit 0) before it destroys the thread.
    wait();
}

int TokenThread::LoadTokenObj(TavrikApi* api)
{
    api_ = api;
    return 0;
}

void TokenThread::pause(int ms)
{
    for (int waited = 0; waited < ms && g_exit.load() != 0; waited += 20)
        msleep(20);
}

// The wait polls without blocking, so that the loop notices the end of the
// program within a poll interval and the module is finalised only after the
// thread has left it.
void TokenThread::run()
{
    if (g_exit.load() == 0 || !api_)
        return;
    qDebug() << "check Token State";
    while (g_exit.load() != 0) {
        CK_SLOT_ID slot = 0;
        int status = api_->TokenWaitforEevent(&slot, CKF_DONT_BLOCK);
        if (status == 3) {
            pause(kPollMs);
            continue;
        }
        qDebug() << "TokenWaitforEevent nRet:" << status;
        if (g_exit.load() == 1)
            Q_EMIT sendMessage(status);
        if (status != 0)
            pause(kFailPauseMs);
    }
}
