// Test helper: what a piece of code writes on standard output, and the
// actions of a test that looks at the log alone.
#ifndef ORVEX_TESTS_CAPTURE_H
#define ORVEX_TESTS_CAPTURE_H

#include "orvex/logfile.h"
#include "orvex/orvex.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

template <typename F> std::string capture_stdout(F &&f) {
    fflush(stdout);
    testing::internal::CaptureStdout();
    f();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Each log line goes to standard output through the daemon's log writer,
// as in the guard; a mail fails the test (these tests send none), the rest
// goes nowhere, and the window flags need no lock (no timer runs).
inline Actions log_actions() {
    Actions a;
    a.log = [](const char *line) { logfile_add(line, strlen(line)); };
    a.mail = [](const std::string &, const std::string &text, const char *subject, Alert) {
        ADD_FAILURE() << "a mail from a test that sends none: " << subject << ": " << text;
        return 0;
    };
    a.reading = [](const Kind &, float) {};
    a.danger = [] {};
    a.link = [](bool, time_t) {};
    a.lock = [] { return true; };
    a.unlock = [] {};
    return a;
}

#endif
