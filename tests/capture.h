// Test helper: what a piece of code writes on standard output.
#ifndef ORVEX_TESTS_CAPTURE_H
#define ORVEX_TESTS_CAPTURE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

template <typename F> std::string capture_stdout(F &&f) {
    fflush(stdout);
    testing::internal::CaptureStdout();
    f();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

#endif
