#pragma once
// Session kind that decides object access.

enum enmSessionType : int {
    SESSION_RO_PUBLIC = 0,
    SESSION_RW_PUBLIC = 1,
    SESSION_RO_USER = 2,
    SESSION_RW_USER = 3,
    SESSION_RW_SO = 4,
};
