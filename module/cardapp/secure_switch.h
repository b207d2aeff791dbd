#pragma once
// The secure-messaging switch for the commands of one operation: set as
// the operation needs it, and back to the value it had before when the
// operation ends, whichever way it ends.
#include "card/tavrik_api.h"
#include "card/tavrik_frame.h"

class secure_switch {
public:
    secure_switch() : m_saved(g_UseSecureChn) {}
    explicit secure_switch(int on) : secure_switch() { set(on); }
    ~secure_switch() { Tavrik_UseSecureChannel(m_saved); }
    secure_switch(const secure_switch&) = delete;
    secure_switch& operator=(const secure_switch&) = delete;

    void set(int on) { Tavrik_UseSecureChannel(on); }

private:
    int m_saved;
};
