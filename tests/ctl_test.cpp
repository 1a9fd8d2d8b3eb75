// The status socket in process as orvexctl sees it: what an answer means,
// answers that are none, servers that are no guard.
#include "ctl/ctl.h"
#include "orvex/link.h"
#include "orvex/status.h"
#include "orvex/window.h"
#include "tempdir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <functional>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using json = nlohmann::json;

// The base answer: the other well-formed answers in these tests are this one with a few members
// changed, so its pid 7 and its times reappear in nearly all expected texts. It carries no mail,
// heartbeat, push, hush or bridge, and so also stands for a guard that reports none of them. Its
// length matters too: the trickling server sends it a byte at a time, and must need longer for it
// than ctl_answer_seconds.
const std::string watched =
    R"({"guard":{"pid":7,"since":"2026-12-20T18:00:01+0000","watched":true},)"
    R"("link":{"device":"/dev/serial0","state":"up","since":"2026-12-20T18:00:01+0000","reason":""},)"
    R"("node":{"silent":false,"silence_seconds":60,"last_report":"2026-12-20T18:04:11+0000"},)"
    R"("readings":{"temperature":{"value":21.5,"text":"21.500","at":"2026-12-20T18:04:11+0000"}},)"
    R"("danger":{"last":null},"thresholds":{"temperature":40,"co":50,"co2":900},)"
    R"("window":{"seconds":180,"timer_pid":8,"next_tick_seconds":120},)"
    R"("mails":{"started_today":3,"failed_today":1,"counted_since":"2026-12-20T00:00:00+0000",)"
    R"("running":0,"waiting":0},)"
    R"("mqtt":{"connected":false,"broker":"192.0.2.10:1883","since":"2026-12-20T18:03:00+0000",)"
    R"("said":"cannot connect to 192.0.2.10:1883: Connection refused","waiting":2}})";

// The watched answer with `edit` applied.
std::string edited(const std::function<void(json &)> &edit) {
    // Parsed afresh on each call, so an edit made for one case cannot leak into the next. The
    // default json type keeps its members sorted by key, so the dumped text has another order than
    // the literal ("danger" first, not "guard"), and the reader under test has to find members by
    // name.
    json j = json::parse(watched);
    edit(j);
    return j.dump();
}

// Compares the whole text, so an extra, missing or reordered line fails here. The times lose their
// T and their offset, "danger" with a null last gives no line, and the reading is shown from its
// "text" (21.500), not from its "value" (21.5). The lost broker is told in the mqtt line but
// leaves the verdict at CTL_WATCHED.
TEST(Ctl, AnAnswerForAPerson) {
    EXPECT_EQ(ctl_verdict(watched), CTL_WATCHED);
    EXPECT_EQ(ctl_format(watched),
              "orvex:       watching the kitchen (pid 7, since 2026-12-20 18:00:01)\n"
              "link:        /dev/serial0 up since 2026-12-20 18:00:01\n"
              "node:        reporting, last report 2026-12-20 18:04:11\n"
              "room:        21.500°C at 2026-12-20 18:04:11\n"
              "thresholds:  temperature 40°C, CO 50 ppm, CO2 900 ppm\n"
              "window:      180 s; timer pid 8, next window in 120 s\n"
              "mails:       3 started, 1 not sent today; 0 running, 0 waiting\n"
              "mqtt:        NOT connected to 192.0.2.10:1883 since 2026-12-20 18:03:00 "
              "(cannot connect to 192.0.2.10:1883: Connection refused)\n");
}

// An answer with every line a guard can show: each label in one column,
// each text after it in the next.
TEST(Ctl, EveryLabelInOneColumn) {
    // The base answer gives 8 lines. This edit adds 9: line errors, danger, three more readings,
    // mail, heartbeat, push and hush, which makes the 17 counted below. A new kind of line belongs
    // in this edit and in that count, or its column goes unchecked.
    std::string all = edited([](json &j) {
        j["link"]["line_errors"] = 3;
        j["link"]["last_line_error"] = "2026-12-20T18:04:00+0000";
        j["danger"]["last"] = "2026-12-20T18:04:05+0000";
        for (const char *kind : {"onboard_temperature", "co", "co2"})
            j["readings"][kind] = {
                {"value", 1}, {"text", "1.00"}, {"at", "2026-12-20T18:04:11+0000"}};
        j["mail"] = {{"confirmed", true},
                     {"server", "smtp.example.org"},
                     {"delivered", 1},
                     {"last", "2026-12-20T18:04:11+0000"},
                     {"answer", "250 Ok"},
                     {"waiting", 0},
                     {"state", "clear"},
                     {"said", ""},
                     {"since", "2026-12-20T18:00:01+0000"},
                     {"next_try", nullptr},
                     {"refused", 0},
                     {"refusal", ""},
                     {"dropped", 0}};
        j["heartbeat"] = {{"host", "hc.example"},
                          {"seconds", 60},
                          {"said", "hc.example answers"},
                          {"since", "2026-12-20T18:03:00+0000"},
                          {"waiting", 0}};
        j["push"] = {
            {"host", "push.example.org"}, {"said", ""}, {"since", nullptr}, {"waiting", 0}};
        j["hush"] = {{"on", false}, {"until", nullptr}};
    });
    std::string shown = ctl_format(all);
    // npos means that no line has been measured yet; the first line sets the column and the later
    // ones are held to it.
    size_t lines = 0, column = std::string::npos;
    // Walks the text by its newlines: `end` is the newline that closes the line starting at `at`,
    // and the next line starts just after it.
    for (size_t at = 0, end; (end = shown.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string l = shown.substr(at, end - at);
        size_t colon = l.find(':');
        // Fatal, because the steps below count from the colon: npos + 1 wraps to 0 and would
        // measure the label instead of the text.
        ASSERT_NE(colon, std::string::npos) << l;
        // The first non-blank after the label's colon. "room:" has its colon at 4 and eight
        // blanks, "thresholds:" has it at 10 and two blanks; both texts start at 13.
        size_t text = l.find_first_not_of(' ', colon + 1);
        if (column == std::string::npos)
            column = text;
        EXPECT_EQ(text, column) << l << "\n" << shown;
        // At least one blank must part label and text. "line errors:" is 12 characters long and
        // leaves room for just one; a longer label would run into its text, and the character
        // before the text would then be the colon.
        EXPECT_EQ(l[text - 1], ' ') << l;
        lines++;
    }
    // Guards the loop itself: without the count, an empty text or one with lines left out would
    // pass, since there would be nothing to compare.
    EXPECT_EQ(lines, 17u) << shown;
    EXPECT_NE(shown.find("line errors: 3, the last 2026-12-20 18:04:00\n"), std::string::npos)
        << shown;
}

// The HTTP channels, each on a line of its own when the guard has it; an
// answer without them (a guard without HEARTBEAT and PUSH) shows none.
TEST(Ctl, TheChannelsWhenConfigured) {
    // One channel that works and one that fails with mails of its own waiting, to show both forms
    // of the line in a single answer.
    std::string both = edited([](json &j) {
        j["heartbeat"] = {{"host", "hc.example"},
                          {"seconds", 60},
                          {"said", "hc.example answers"},
                          {"since", "2026-12-20T18:03:00+0000"},
                          {"waiting", 0}};
        j["push"] = {{"host", "push.example.org"},
                     {"said", "cannot reach push.example.org: Connection refused"},
                     {"since", "2026-12-20T18:04:00+0000"},
                     {"waiting", 3}};
    });
    // A push that cannot reach its host is told in its own line, but the kitchen is still watched,
    // so the verdict does not change.
    EXPECT_EQ(ctl_verdict(both), CTL_WATCHED);
    std::string out = ctl_format(both);
    // The count of waiting messages is added only where there are some: the heartbeat with 0 ends
    // after its time, the push with 3 ends in ", 3 waiting".
    for (const char *l : {"heartbeat:   every 60 s to hc.example: hc.example answers (since "
                          "2026-12-20 18:03:00)\n",
                          "push:        to push.example.org: cannot reach push.example.org: "
                          "Connection refused (since 2026-12-20 18:04:00), 3 waiting\n"})
        EXPECT_NE(out.find(l), std::string::npos) << l << "\n" << out;
    // An empty "said" with a null "since" is a channel that has not been used yet. It is a valid
    // answer and gets words of its own instead of an empty reason.
    std::string fresh = edited([](json &j) {
        j["push"] = {
            {"host", "push.example.org"}, {"said", ""}, {"since", nullptr}, {"waiting", 0}};
    });
    EXPECT_NE(ctl_format(fresh).find("push:        to push.example.org: nothing sent yet\n"),
              std::string::npos)
        << ctl_format(fresh);
    // The base answer has neither member, and a missing channel must leave no line at all, not one
    // that says it is off.
    EXPECT_EQ(ctl_format(watched).find("heartbeat:"), std::string::npos);
    EXPECT_EQ(ctl_format(watched).find("push:"), std::string::npos);
    // What is no channel's answer is no guard's.
    for (const std::string &bad :
         {edited([](json &j) { j["push"] = "on"; }), edited([](json &j) {
              // A heartbeat without "seconds" and "since": a channel that is present has to be
              // complete, though it may be absent as a whole.
              j["heartbeat"] = {{"host", "h"}, {"said", ""}, {"waiting", 0}};
          }),
          edited([](json &j) {
              // All the members are there, but the host is a number; the type counts as much as
              // the presence.
              j["push"] = {{"host", 5}, {"said", ""}, {"since", nullptr}, {"waiting", 0}};
          })}) {
        // One malformed channel spoils the whole answer: the verdict is CTL_UNKNOWN and the text
        // is empty, rather than the good lines without the bad one.
        EXPECT_EQ(ctl_verdict(bad), CTL_UNKNOWN) << bad;
        EXPECT_EQ(ctl_format(bad), "") << bad;
    }
}

// What became of the mails: delivered, waiting, HELD (exit 2: no alert gets
// past a refused account), or handed to sendmail unconfirmed.
TEST(Ctl, TheMailsFate) {
    // Puts any JSON value in the place of "mail", including ones that are no object, such as the
    // string "on" further down. The inner lambda holds its own copy of the value.
    auto with_mail = [](json mail) { return edited([mail](json &j) { j["mail"] = mail; }); };
    // A mail state with nothing wrong: 12 delivered, none waiting, none refused. The cases below
    // change only the members they are about.
    json base = {{"confirmed", true},
                 {"server", "smtp.example.org"},
                 {"delivered", 12},
                 {"last", "2026-12-20T18:04:11+0000"},
                 {"answer", "250 2.0.0 Ok: queued as 4F3A"},
                 {"waiting", 0},
                 {"state", "clear"},
                 {"said", ""},
                 {"since", "2026-12-20T18:00:01+0000"},
                 {"next_try", nullptr},
                 {"refused", 0},
                 {"refusal", ""},
                 {"dropped", 0}};
    // Each row edits the mail object alone, not the whole answer, and lists pieces that must
    // appear somewhere in the text. Rows that change the verdict also list the first line, because
    // the headline has to agree with the exit status.
    const struct {
        const char *what;
        std::function<void(json &)> edit;
        int verdict;
        std::vector<std::string> lines;
    } cases[] = {
        {"delivered",
         [](json &) {},
         CTL_WATCHED,
         {"orvex:       watching the kitchen (pid 7",
          "mail:        12 delivered, last 18:04 to smtp.example.org; 0 waiting\n"}},
        {"waiting",
         [](json &m) {
             // Waiting is still CTL_WATCHED, since another try is due. The reason and that try
             // stand in brackets, and next_try is cut to its clock time, 18:06:10.
             m["state"] = "waiting";
             m["waiting"] = 2;
             m["said"] = "cannot reach smtp.example.org: Connection refused";
             m["next_try"] = "2026-12-20T18:06:10+0000";
         },
         CTL_WATCHED,
         {"mail:        12 delivered, last 18:04 to smtp.example.org; 2 waiting (cannot reach "
          "smtp.example.org: Connection refused; next try 18:06:10)\n"}},
        {"held",
         [](json &m) {
             // Held is CTL_BLIND although link, node and window timer are all well. There is no
             // next try to show here, as next_try stays null from the base.
             m["state"] = "held";
             m["waiting"] = 2;
             m["said"] = "smtp.example.org refused the login: 535 5.7.8 bad credentials";
         },
         CTL_BLIND,
         {"orvex:       watching the kitchen, but its mail is HELD (pid 7",
          "mail:        HELD: smtp.example.org refused the login: 535 5.7.8 bad credentials; 2 "
          "mails wait\n"}},
        {"none yet",
         [](json &m) {
             // With no last delivery both the time and the server drop out of the line, which
             // leaves "0 delivered; 0 waiting".
             m["delivered"] = 0;
             m["last"] = nullptr;
         },
         CTL_WATCHED,
         {"mail:        0 delivered; 0 waiting\n"}},
        {"a recipient refused",
         [](json &m) {
             // A refused recipient is not a refused account: the state stays "clear", so the
             // verdict stays CTL_WATCHED and the refusal is added at the end of the line.
             m["refused"] = 1;
             m["refusal"] = "owner@example.org: 550 5.1.1 no such user";
         },
         CTL_WATCHED,
         {"mail:        12 delivered, last 18:04 to smtp.example.org; 0 waiting; 1 refused "
          "(owner@example.org: 550 5.1.1 no such user)\n"}},
        {"through sendmail",
         [](json &m) {
             // Without confirmation the server may be null, and the same count of 12 is worded as
             // handed over, not as delivered.
             m["confirmed"] = false;
             m["server"] = nullptr;
         },
         CTL_WATCHED,
         {"mail:        12 handed to sendmail, last 18:04 (delivery not confirmed)\n"}},
    };
    for (const auto &c : cases) {
        // Edits a copy, so that each case starts again from the clean base.
        json m = base;
        c.edit(m);
        std::string answer = with_mail(m);
        EXPECT_EQ(ctl_verdict(answer), c.verdict) << c.what;
        std::string shown = ctl_format(answer);
        for (const std::string &l : c.lines)
            EXPECT_NE(shown.find(l), std::string::npos) << c.what << ": " << l << "\n" << shown;
    }
    // A missing "mail" is allowed and gives no line for it. The "mails:" line is still there, but
    // its s before the colon keeps it from matching this search.
    EXPECT_EQ(ctl_format(watched).find("mail:  "), std::string::npos) << "a guard of before";
    for (const std::string &bad :
         {with_mail("on"), with_mail(json{{"state", "held"}}), edited([&](json &j) {
              // Complete but for a state that is not known: this must end as CTL_UNKNOWN and not
              // fall through to one of the known states.
              j["mail"] = base;
              j["mail"]["state"] = "sideways";
          })}) {
        EXPECT_EQ(ctl_verdict(bad), CTL_UNKNOWN) << bad;
    }
}

// Each state of the guard, as orvexctl says it: nothing that is not true.
TEST(Ctl, EachStateIsSaidAsItIs) {
    // Each row edits the whole answer, names the exit status that must follow and lists pieces of
    // text to be found. The pieces are searched one by one, so the order of lines is checked only
    // where one piece spans several lines.
    const struct {
        const char *what;
        std::function<void(json &)> edit;
        int verdict;
        std::vector<std::string> lines;
    } cases[] = {
        {"the first seconds, before any report",
         [](json &j) { j["node"]["last_report"] = nullptr; },
         CTL_WATCHED,
         {"orvex:       watching the kitchen (pid 7, ",
          "node:        waiting for the first report (silent after 60 s without one)\n"}},
        {"no report yet, and no silence alarm",
         [](json &j) {
             // A silence_seconds of 0 means that no silence alarm is set, so the line must not
             // promise one "after 0 s".
             j["node"]["last_report"] = nullptr;
             j["node"]["silence_seconds"] = 0;
         },
         CTL_WATCHED,
         {"node:        waiting for the first report (no silence alarm)\n"}},
        {"the link lost",
         [](json &j) {
             // Once the link is lost, the node can no longer be judged: silent is still false
             // here, yet the line must say UNHEARD and not "reporting". The last report is kept as
             // the last thing known.
             j["guard"]["watched"] = false;
             j["link"]["state"] = "lost";
             j["link"]["reason"] = "end of file";
         },
         CTL_BLIND,
         {"orvex:       running, but BLIND (pid 7, ",
          "link:        /dev/serial0 LOST since 2026-12-20 18:00:01 (end of file)\n",
          "node:        UNHEARD while the link is lost, last report 2026-12-20 18:04:11\n"}},
        {"the link lost before any report",
         [](json &j) {
             // The same loss with a null last_report, so the node line has no time to give and
             // says "no report since the start".
             j["guard"]["watched"] = false;
             j["link"]["state"] = "lost";
             j["node"]["last_report"] = nullptr;
         },
         CTL_BLIND,
         {"node:        UNHEARD while the link is lost, no report since the start\n"}},
        {"the link lost, though the answer says watched",
         [](json &j) { j["link"]["state"] = "lost"; },
         CTL_BLIND,
         {"orvex:       running, but BLIND"}},
        {"the node silent",
         [](json &j) {
             // The link stays up in this case: silence of the node alone is enough for BLIND.
             j["guard"]["watched"] = false;
             j["node"]["silent"] = true;
         },
         CTL_BLIND,
         {"orvex:       running, but BLIND",
          "node:        SILENT, last report 2026-12-20 18:04:11\n"}},
        {"the window timer missing",
         [](json &j) {
             // A timer_pid of -1 stands for a missing timer. The headline then names the timer
             // instead of saying BLIND, while the exit status is the same CTL_BLIND.
             j["guard"]["watched"] = false;
             j["window"]["timer_pid"] = -1;
         },
         CTL_BLIND,
         {"orvex:       running, but its window timer is MISSING (pid 7, ",
          "window:      180 s; timer MISSING, no new alert window opens\n"}},
        {"the window timer missing, though the answer says watched",
         [](json &j) { j["window"]["timer_pid"] = -1; },
         CTL_BLIND,
         {"window:      180 s; timer MISSING"}},
        {"the mails counted since a start today",
         [](json &j) { j["mails"]["counted_since"] = j["guard"]["since"]; },
         CTL_WATCHED,
         {"mails:       3 started, 1 not sent since the start; 0 running, 0 waiting\n"}},
        {"numbers with their kind's decimals, as the log shows them",
         [](json &j) {
             // The shown number is the "text", with the decimals of its kind: 610 appears as
             // 610.00.
             j["readings"]["co2"] = {
                 {"value", 610}, {"text", "610.00"}, {"at", "2026-12-20T18:04:12+0000"}};
             // JSON has no number for NaN, so the value is null while the text says "nan". A null
             // value is accepted here and must not turn the answer into CTL_UNKNOWN. The three
             // readings are expected as one string, which fixes their order: room, node, CO2, and
             // not the sorted order of the JSON members.
             j["readings"]["onboard_temperature"] = {
                 {"value", nullptr}, {"text", "nan"}, {"at", "2026-12-20T18:04:13+0000"}};
         },
         CTL_WATCHED,
         {"room:        21.500°C at 2026-12-20 18:04:11\n"
          "node:        nan°C at 2026-12-20 18:04:13\n"
          "CO2:         610.00 ppm at 2026-12-20 18:04:12\n"}},
        {"the heartbeat off: its URL stood where others may read it",
         [](json &j) {
             // The presence of "off" is what turns a channel off. Its text takes the place of
             // "said" in the line, and unlike a channel that merely fails, it makes the verdict
             // CTL_BLIND.
             j["heartbeat"] = {{"host", "hc.example"},
                               {"seconds", 60},
                               {"said", ""},
                               {"since", nullptr},
                               {"waiting", 0},
                               {"off", "HEARTBEAT stands in a file that group or others may read "
                                       "(mode 0644); give it as the credential heartbeat-url"}};
         },
         CTL_BLIND,
         {"orvex:       watching the kitchen, but its heartbeat is OFF (pid 7, ",
          "heartbeat:   OFF, to hc.example: HEARTBEAT stands in a file that group or others may "
          "read (mode 0644); give it as the credential heartbeat-url\n"}},
        {"both channels off",
         [](json &j) {
             // Two channels off share one headline, "its heartbeat and push are OFF", with the
             // verb in the plural.
             for (const char *c : {"heartbeat", "push"})
                 j[c] = {{"host", "h.example"},
                         {"said", ""},
                         {"since", nullptr},
                         {"waiting", 0},
                         {"off", "why"}};
             // Set after the loop, since the loop assigns whole objects and would wipe it. Only
             // the heartbeat needs "seconds"; without it the answer would be CTL_UNKNOWN.
             j["heartbeat"]["seconds"] = 60;
         },
         CTL_BLIND,
         {"orvex:       watching the kitchen, but its heartbeat and push are OFF (pid 7, ",
          "push:        OFF, to h.example: why\n"}},
        {"the mail held and the heartbeat off: each said",
         [](json &j) {
             // One mail is waiting here, so the line ends in "1 mail waits", where the case with
             // two says "2 mails wait".
             j["mail"] = {{"confirmed", true},
                          {"server", "smtp.example.org"},
                          {"delivered", 0},
                          {"last", nullptr},
                          {"answer", ""},
                          {"waiting", 1},
                          {"state", "held"},
                          {"said", "smtp.example.org refused the login: 535 5.7.8 bad"},
                          {"since", "2026-12-20T18:00:01+0000"},
                          {"next_try", nullptr},
                          {"refused", 0},
                          {"refusal", ""},
                          {"dropped", 0}};
             // The second fault must join the headline with "and", not replace the first; each
             // also keeps a line of its own with its reason.
             j["heartbeat"] = {{"host", "hc.example"}, {"seconds", 60}, {"said", ""},
                               {"since", nullptr},     {"waiting", 0},  {"off", "why"}};
         },
         CTL_BLIND,
         {"orvex:       watching the kitchen, but its mail is HELD and its heartbeat is OFF (pid "
          "7, ",
          "mail:        HELD: smtp.example.org refused the login: 535 5.7.8 bad; 1 mail waits\n",
          "heartbeat:   OFF, to hc.example: why\n"}},
        {"the push off while the link is lost: blind comes first",
         [](json &j) {
             // A lost link outranks a channel that is off: the headline says only BLIND, and the
             // push is left to its own line further down.
             j["guard"]["watched"] = false;
             j["link"]["state"] = "lost";
             j["push"] = {{"host", "h.example"},
                          {"said", ""},
                          {"since", nullptr},
                          {"waiting", 0},
                          {"off", "why"}};
         },
         CTL_BLIND,
         {"orvex:       running, but BLIND (pid 7, ", "push:        OFF, to h.example: why\n"}},
        {"the channels' bridge not running: said, the kitchen still watched",
         [](json &j) {
             // A bridge that is not running does not blind the guard, so the verdict stays
             // CTL_WATCHED. The null "since" of mqtt is worded as "since never".
             j["bridge"] = {{"running", false}};
             j["mqtt"] = {{"connected", false},
                          {"broker", "broker.example:1883"},
                          {"since", nullptr},
                          {"said", "orvex-bridge is not running"},
                          {"waiting", 0}};
         },
         CTL_WATCHED,
         {"orvex:       watching the kitchen (pid 7, ", "bridge:      not running\n",
          "mqtt:        NOT connected to broker.example:1883 since never (orvex-bridge is not "
          "running)\n"}},
        {"a reason that would steer the terminal",
         [](json &j) {
             // The reason holds an escape and a bell, which a terminal would take as an order to
             // set its title. Both must come out as question marks while the printable rest stays:
             // "?]0;owned?".
             j["guard"]["watched"] = false;
             j["link"]["state"] = "lost";
             j["link"]["reason"] = "\x1b]0;owned\x07";
         },
         CTL_BLIND,
         {"(?]0;owned?)\n"}},
    };
    // The verdict and the text are taken from the same string, so a headline that contradicts its
    // exit status shows up in the same case.
    for (const auto &c : cases) {
        std::string answer = edited(c.edit);
        EXPECT_EQ(ctl_verdict(answer), c.verdict) << c.what;
        std::string shown = ctl_format(answer);
        for (const std::string &l : c.lines)
            EXPECT_NE(shown.find(l), std::string::npos) << c.what << ": " << l << "\n" << shown;
    }
}

// The counterpart of the states above: whatever is not fully a guard's answer gives CTL_UNKNOWN
// and no text, so that a half-read answer is not mistaken for a watched or a blind kitchen.
TEST(Ctl, WhatIsNoAnswerOfAGuardIsSaidSo) {
    // From no JSON at all, over JSON of another shape and an answer cut after 100 bytes, to
    // answers with a single wrong field. Among the pids, 1e99 is a floating-point number and
    // 99999999999 is past the 2147483647 that a 32-bit int can hold; both must be refused instead
    // of being cut to some other pid.
    std::vector<std::string> answers = {
        "",
        "hello",
        "[1,2]",
        "{}",
        R"({"guard":{"watched":true}})",
        watched.substr(0, 100),
        // Whatever type a field has, what is not a guard's is "cannot tell".
        edited([](json &j) { j["guard"]["watched"] = "yes"; }),
        edited([](json &j) { j["guard"]["pid"] = "7"; }),
        edited([](json &j) { j["guard"]["pid"] = 1e99; }),
        edited([](json &j) { j["guard"]["pid"] = 99999999999; }),
        edited([](json &j) { j["guard"]["since"] = 5; }),
        edited([](json &j) { j["guard"]["since"] = "yesterday"; }),
        edited([](json &j) { j["guard"] = json::array(); }),
        edited([](json &j) { j["link"]["state"] = 7; }),
        edited([](json &j) { j["link"]["state"] = "sideways"; }),
        edited([](json &j) { j["link"].erase("device"); }),
        edited([](json &j) { j["node"]["silent"] = nullptr; }),
        edited([](json &j) { j["node"]["silence_seconds"] = "60"; }),
        edited([](json &j) { j["readings"] = "none"; }),
        edited([](json &j) { j["readings"]["temperature"] = "21.5"; }),
        edited([](json &j) { j["readings"]["temperature"]["value"] = "21.500"; }),
        edited([](json &j) { j["readings"]["temperature"].erase("text"); }),
        edited([](json &j) { j["readings"]["co"] = json::object(); }),
        edited([](json &j) { j["thresholds"]["co"] = "50"; }),
        edited([](json &j) { j["window"]["timer_pid"] = "8"; }),
        edited([](json &j) { j["window"].erase("seconds"); }),
        edited([](json &j) { j["mails"]["running"] = -1.5; }),
        edited([](json &j) { j["mails"].erase("counted_since"); }),
        edited([](json &j) { j.erase("mails"); }),
        edited([](json &j) { j["danger"]["last"] = 0; }),
        edited([](json &j) { j["mqtt"] = 5; }),
        edited([](json &j) { j["mqtt"]["connected"] = "yes"; }),
        edited([](json &j) { j["mqtt"].erase("broker"); }),
    };
    for (const std::string &answer : answers) {
        // The JSON library throws on a wrong type or a missing member. Such an exception must not
        // leave ctl_verdict or ctl_format, or it would end the program instead of giving the exit
        // status for "cannot tell".
        EXPECT_NO_THROW({
            EXPECT_EQ(ctl_verdict(answer), CTL_UNKNOWN) << answer;
            EXPECT_EQ(ctl_format(answer), "") << answer;
        }) << answer;
    }
}

// ---- Servers that are no guard ------------------------------------------

// A server of the test's own on DIR/orvex.sock: it takes one connection at
// a time and hands it to `answer`, until it is stopped.
struct FakeGuard {
    // The temporary directory belongs to this struct from fake_start until fake_stop removes it,
    // with the socket's file inside.
    std::string dir, path;
    // -1 until the socket listens; fake_stop closes it only if it was opened.
    int listener = -1;
    // Atomic, because the server's thread counts while the test reads. It shows whether orvexctl
    // connected at all, whatever it printed.
    std::atomic<int> connections{0};
    // Read by the accept loop and by the answers that run long: an answer that does not look at it
    // could keep fake_stop waiting in join.
    std::atomic<bool> stop{false};
    // Has to be joined before the struct goes away, as the destructor of a thread that is still
    // joinable ends the program.
    std::thread thread;
};

// Returns a listening descriptor, or -1. The bind creates the socket's file, owned by whoever
// calls, which is what the tests about owners build on.
int listen_on(const std::string &path) {
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(fd, 8) != 0)
        return -1;
    return fd;
}

// Listens before the thread starts, so a client may connect as soon as this returns; until the
// first accept it waits in the backlog. It returns void because ASSERT_GE needs that.
void fake_start(FakeGuard &f, const std::function<void(FakeGuard &, int)> &answer) {
    f.dir = make_temp_dir();
    f.path = f.dir + "/orvex.sock";
    f.listener = listen_on(f.path);
    ASSERT_GE(f.listener, 0) << f.path;
    // The thread holds `f` by reference, so the struct must stay where it is until fake_stop;
    // `answer` is copied and may be a temporary of the caller.
    f.thread = std::thread([&f, answer] {
        while (!f.stop) {
            struct pollfd p = {f.listener, POLLIN, 0};
            // Waits at most 50 ms at a time. A plain blocking accept would not notice `stop` as
            // long as nobody connects, and the join would hang.
            if (poll(&p, 1, 50) <= 0)
                continue;
            int client = accept4(f.listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            // Counted before the answer is given, so a client that has read anything is already in
            // the count.
            f.connections++;
            // Runs on this same thread: while one answer lasts, no other connection is taken.
            answer(f, client);
            close(client);
        }
    });
}

// The order matters: the flag first, so that the join can end; then the listener, which the thread
// polls until it is gone; the directory last. The two checks let it work after a start that failed
// halfway too.
void fake_stop(FakeGuard &f) {
    f.stop = true;
    if (f.thread.joinable())
        f.thread.join();
    if (f.listener >= 0)
        close(f.listener);
    remove_tree(f.dir);
}

// Sends `bytes`; false once the reader has gone.
bool say(int client, const std::string &bytes) {
    // MSG_NOSIGNAL turns a reader that has hung up into an error return; without it SIGPIPE would
    // kill the whole test program. A send cut short counts as false as well.
    return send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

// What one run of orvexctl leaves behind: its exit status and its two output streams, kept apart
// because a refusal must leave `out` empty.
struct Asked {
    int status;
    std::string out, err;
};

// Runs ctl_main inside the test process, with argv[0] as the program's name, as a shell would pass
// it. There is no null after the last argument, so the count is what bounds the list.
Asked ask(const std::vector<const char *> &argv) {
    // Both captures begin before the call and are both fetched after it, so that nothing is lost
    // and the next call can capture again.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = ctl_main(int(argv.size()), argv.data());
    std::string out = testing::internal::GetCapturedStdout();
    return {status, out, testing::internal::GetCapturedStderr()};
}

TEST(CtlHostile, WhatAnswersOnTheSocketMustBeAGuard) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the socket to another user";
    // Taken from the constant, so that the expected messages follow when the time limit changes.
    const std::string seconds = std::to_string(ctl_answer_seconds);
    // Each row is a server's behaviour, the owner its socket file is given, and what orvexctl must
    // make of the two.
    const struct {
        const char *what;
        std::function<void(FakeGuard &, int)> answer;
        uid_t owner; // of the socket's file
        int status;
        std::string err; // a part of what orvexctl says
        bool asked;      // whether it may connect at all
    } cases[] = {
        {"a guard's answer", [](FakeGuard &, int c) { say(c, watched); }, 0, CTL_WATCHED, "", true},
        {"JSON with the wrong types",
         [](FakeGuard &, int c) {
             // Valid JSON with a guard's member names, so it is the types that must give it away.
             say(c, R"({"guard":{"pid":"7","since":1,"watched":"yes"},"link":{"state":7},)"
                    R"("node":{"silent":"no"}})");
         },
         0, CTL_UNKNOWN, "is not a guard's", true},
        {"an endless answer",
         [](FakeGuard &f, int c) {
             // Endless for orvexctl: bounded here only so that a reader
             // without a limit would end too, and fail.
             std::string block(65536, '{');
             // 256 blocks of 65536 bytes, 16 MiB at most. The loop ends sooner when the reader
             // hangs up, which is what a reader with a limit does.
             for (int i = 0; i < 256 && !f.stop && say(c, block); i++) {
             }
         },
         0, CTL_UNKNOWN, "is longer than a guard's", true},
        {"an answer that trickles",
         [](FakeGuard &f, int c) {
             // A byte each 10 ms: a guard's answer in some 8 s, each read
             // far inside any per-read time-out.
             for (char b : watched) {
                 // Ends on stop or when the reader has gone, so the case lasts as long as
                 // orvexctl's patience and not the full 8 s.
                 if (f.stop || !say(c, std::string(1, b)))
                     break;
                 // Each byte arrives in good time, so only a deadline over the whole answer can
                 // end this; a limit that starts anew with each read would let it through.
                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
             }
         },
         0, CTL_UNKNOWN, "did not answer within " + seconds + " s", true},
        {"an answer that never comes",
         [](FakeGuard &f, int) {
             // Holds the connection open without a word until fake_stop. Returning at once would
             // close it, and the client would see an end of file instead of having to give up by
             // itself.
             while (!f.stop)
                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
         },
         0, CTL_UNKNOWN, "did not answer within " + seconds + " s", true},
        {"another user's socket", [](FakeGuard &, int c) { say(c, watched); }, 65534, CTL_UNKNOWN,
         "belongs to uid 65534, not to root or to the owner of ", false},
    };
    for (const auto &c : cases) {
        FakeGuard f;
        fake_start(f, c.answer);
        // The file changes hands only after the bind; the process that listens remains root in all
        // the cases, so the last one is about the file's owner alone.
        ASSERT_EQ(chown(f.path.c_str(), c.owner, c.owner), 0);
        // Open to everybody, so that the file's mode cannot be the reason for a refusal.
        ASSERT_EQ(chmod(f.path.c_str(), 0666), 0);
        // A successful or refused run is over when this returns, so the count of connections can
        // be compared right after it.
        Asked a = ask({"orvexctl", "status", f.dir.c_str()});
        EXPECT_EQ(a.status, c.status) << c.what << ": " << a.err;
        EXPECT_NE(a.err.find(c.err), std::string::npos) << c.what << ": " << a.err;
        // Only a guard's answer may reach standard output, and then exactly as ctl_format words
        // it; in the other cases it must stay empty.
        if (c.status == CTL_WATCHED)
            EXPECT_EQ(a.out, ctl_format(watched)) << c.what;
        else
            EXPECT_EQ(a.out, "") << c.what;
        if (!c.asked) {
            // The refusal must rest on the file alone, before any connect: this server would have
            // sent a perfect answer.
            EXPECT_EQ(f.connections, 0) << c.what << ": not a word taken from it";
        }
        // Without a directory, one in this directory is held to the same.
        if (c.owner != 0) {
            // The working directory belongs to the whole process, so it is kept here and restored
            // right after the one call that needs it, before any expectation and before the
            // temporary directory is removed.
            char here[4096];
            ASSERT_NE(getcwd(here, sizeof here), nullptr);
            ASSERT_EQ(chdir(f.dir.c_str()), 0);
            // With no directory given, the socket is looked for in ".", and the message names it
            // so: "./orvex.sock".
            Asked d = ask({"orvexctl", "status"});
            ASSERT_EQ(chdir(here), 0);
            EXPECT_EQ(d.status, CTL_UNKNOWN) << c.what;
            // Compared in full. The uid 0 is the owner of the temporary directory, which this test
            // created as root.
            EXPECT_EQ(d.err, "orvexctl: ./orvex.sock belongs to uid 65534, not to root or to the "
                             "owner of . (uid 0): no guard's socket, not asked\n");
            // Still 0 after the second run: the default directory gets no connection past the same
            // look at the owner.
            EXPECT_EQ(f.connections, 0) << c.what;
        }
        fake_stop(f);
    }
}

// The socket's file says root, but what listens on it is another user's
// (a file swapped between the look at it and the connect).
TEST(CtlHostile, WhatListensMustBeTheSocketsOwner) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to listen as another user";
    std::string dir = make_temp_dir(), path = dir + "/orvex.sock";
    // The child gives up root before it binds, and needs write permission here to create the
    // socket's file.
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    // Carries one byte from child to parent, as the sign that the socket exists and listens;
    // otherwise the chown below could come too early.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t server = fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        // The group goes first: once the uid is no longer root, the process may not change its
        // group any more. Real, effective and saved ids are all set, so there is no way back to
        // root.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(1);
        // Must come after the change of user. On Linux the peer credentials a client gets for such
        // a connection are those in force at the listen, here uid 65534.
        int fd = listen_on(path);
        // Leaves with _exit on failure, so that the forked copy does not run the exit handlers or
        // flush the buffers it shares with the test program.
        if (fd < 0 || write(ready[1], "x", 1) != 1)
            _exit(1);
        // Serves a perfect answer until it is killed, so a refusal can only come from who is
        // speaking. The child does not leave this loop and cannot run on into the test below.
        for (;;) {
            int c = accept(fd, nullptr, nullptr);
            if (c >= 0) {
                say(c, watched);
                close(c);
            }
        }
    }
    // With the parent's copy of the writing end closed, a child that dies early makes the read
    // below return 0 and fail, where it would otherwise wait for ever.
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    // Gives the file to root while the child keeps listening as 65534. The look at the file now
    // passes, and only a look at the process behind the connection can tell the difference.
    ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
    Asked a = ask({"orvexctl", "status", dir.c_str()});
    // Killed and reaped before the expectations, so that a failing one leaves no server behind.
    // The pid is above 0 here, as the child never gets this far.
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    remove_tree(dir);
    EXPECT_EQ(a.status, CTL_UNKNOWN) << a.err;
    // The message names both sides, the uid that answers and the uid that owns the file, which
    // sets it apart from the refusal for a wrong owner of the file.
    EXPECT_EQ(a.err, "orvexctl: what answers on " + path +
                         " runs as uid 65534, neither as root nor as the socket's owner (uid 0): "
                         "no guard, not asked\n");
    EXPECT_EQ(a.out, "");
}

} // namespace

// The hush, when the guard has one to show (a guard from before it has no
// "hush"): its end, or off.
TEST(Ctl, TheHushIsShownWithItsEnd) {
    // "until" is a full time stamp in the answer and only its clock time in the text: 18:42:05.
    std::string on = edited([](json &j) {
        j["hush"] = {{"on", true}, {"until", "2026-12-20T18:42:05+0000"}};
    });
    // When the hush is off its end is null, and the line says just "off".
    std::string off = edited([](json &j) { j["hush"] = {{"on", false}, {"until", nullptr}}; });
    // Compared with the whole base text plus one line, which checks two things at once: the hush
    // comes last, and it changes no other line.
    EXPECT_EQ(ctl_format(on),
              ctl_format(watched) + "hush:        threshold mails held until 18:42:05\n");
    EXPECT_EQ(ctl_format(off), ctl_format(watched) + "hush:        off\n");
    // Holding back threshold mails is a choice, not a failure, so the exit status stays that of a
    // watched kitchen.
    EXPECT_EQ(ctl_verdict(on), CTL_WATCHED);
}
