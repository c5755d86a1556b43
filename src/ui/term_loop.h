// What the session task includes to run the full-screen interface: TermUi::run (declared
// with the state in term.h, defined in term_loop.cpp) and the SessionIo it takes.
#pragma once

#include "ui/session_io.h"
#include "ui/term.h"
