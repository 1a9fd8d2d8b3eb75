// orvexctl in process: what an answer means, and answers that are none.
#include "ctl/ctl.h"

#include <gtest/gtest.h>

namespace {

const std::string watched =
    R"({"guard":{"pid":7,"since":"2026-12-20T18:00:01+0000","watched":true},)"
    R"("link":{"device":"/dev/serial0","state":"up","since":"2026-12-20T18:00:01+0000","reason":""},)"
    R"("node":{"silent":false,"silence_seconds":60,"last_report":"2026-12-20T18:04:11+0000"},)"
    R"("readings":{"temperature":{"value":"21.500","at":"2026-12-20T18:04:11+0000"}},)"
    R"("danger":{"last":null},"thresholds":{"temperature":"40","co":"50","co2":"900"},)"
    R"("window":{"seconds":180,"timer_pid":8,"next_tick_seconds":120},)"
    R"("mails":{"started_today":3,"failed_today":1,"running":0,"waiting":0},)"
    R"("mqtt":{"connected":false,"broker":"192.0.2.10:1883","since":"2026-12-20T18:03:00+0000",)"
    R"("said":"cannot connect to 192.0.2.10:1883: Connection refused","waiting":2}})";

TEST(Ctl, AnAnswerForAPerson) {
    EXPECT_EQ(ctl_verdict(watched), CTL_WATCHED);
    EXPECT_EQ(ctl_format(watched),
              "orvex:      watching the kitchen (pid 7, since 2026-12-20 18:00:01)\n"
              "link:       /dev/serial0 up since 2026-12-20 18:00:01\n"
              "node:       reporting, last report 2026-12-20 18:04:11\n"
              "room:       21.500°C at 2026-12-20 18:04:11\n"
              "thresholds: temperature 40°C, CO 50 ppm, CO2 900 ppm\n"
              "window:     180 s; timer pid 8, next window in 120 s\n"
              "mails:      today 3 started, 1 not sent; 0 running, 0 waiting\n"
              "mqtt:       NOT connected to 192.0.2.10:1883 since 2026-12-20 18:03:00 "
              "(cannot connect to 192.0.2.10:1883: Connection refused)\n");
    std::string blind = watched;
    blind.replace(blind.find("\"watched\":true"), 14, "\"watched\":false");
    EXPECT_EQ(ctl_verdict(blind), CTL_BLIND);
}

TEST(Ctl, WhatIsNoAnswerOfAGuardIsSaidSo) {
    for (const std::string &answer :
         {std::string(""), std::string("hello"), std::string("[1,2]"), std::string("{}"),
          std::string(R"({"guard":{"watched":true}})"), watched.substr(0, 100)}) {
        EXPECT_EQ(ctl_verdict(answer), CTL_UNKNOWN) << answer;
        EXPECT_EQ(ctl_format(answer), "") << answer;
    }
}

} // namespace
