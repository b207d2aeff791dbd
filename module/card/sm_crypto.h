#pragma once
// The primitives that secure messaging and the channel set-up use.
#include "card/aes_core.h"
#include "card/cmac.h"
#include "card/ecdh521.h"
#include "card/sskdf.h"
