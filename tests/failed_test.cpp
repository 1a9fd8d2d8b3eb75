// orvex-failed: which configuration a failed unit's mail reads, what it
// says, and the mail it hands to pigeon (the recording stand-in).
#include "failed/failed.h"
#include "pigeon_calls.h"
#include "tempdir.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

TEST(Failed, EachGuardsUnitReadsItsOwnConfiguration) {
    // An empty conf means that the unit is no guard's. An instance name becomes a file name, so
    // ttyUSB0 gives ttyUSB0.conf, while an empty one, "." and one with a slash are refused. The
    // escape \x2d stays as it is and is not turned back into '-'. A prefix alone, as in orvexd,
    // does not match.
    struct {
        const char *unit, *conf;
    } cases[] = {
        {"orvex.service", "/etc/orvex/orvex.conf"},
        {"orvex", "/etc/orvex/orvex.conf"}, // OnFailure=...@%N.service gives the name alone
        {"orvex@ttyUSB0", "/etc/orvex/ttyUSB0.conf"},
        {"orvex@ttyUSB0.service", "/etc/orvex/ttyUSB0.conf"},
        {"orvex@kitchen\\x2dtwo.service", "/etc/orvex/kitchen\\x2dtwo.conf"},
        {"orvex@.service", ""},
        {"orvex@..service", ""},
        {"orvex@a/b.service", ""},
        {"orvex.timer", ""},
        {"orvex@", ""},
        {"sshd.service", ""},
        {"orvexd.service", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(failed_conf_path(c.unit, "/etc/orvex"), c.conf) << c.unit;
}

// Runs failed_main() inside the test process, with a temporary directory as both the configuration
// directory and the whole PATH. Its settings travel in the environment, which all tests of the
// process share, so SetUp() and TearDown() must clear what the other tests would see.
class FailedMail : public testing::Test {
  protected:
    void SetUp() override {
        dir = make_temp_dir();
        // The only program on the PATH set below, so no real mailer can be found there by name.
        ASSERT_EQ(symlink(FAKE_PIGEON_BIN, (dir + "/pigeon").c_str()), 0);
        // Copied into a string before setenv(), which may invalidate the pointer that getenv()
        // returned.
        old_path = getenv("PATH");
        setenv("PATH", dir.c_str(), 1);
        setenv("PIGEON_RECORD", (dir + "/pigeon.calls").c_str(), 1);
        setenv("MONITOR_SERVICE_RESULT", "exit-code", 1);
        unsetenv("MONITOR_INVOCATION_ID"); // no journal here
        // failed_main() sets this in the test's own process, so a value left by an earlier test
        // would hide that the sender was not set.
        unsetenv("PIGEON_FROM");
    }
    void TearDown() override {
        setenv("PATH", old_path.c_str(), 1);
        unsetenv("PIGEON_RECORD");
        unsetenv("MONITOR_SERVICE_RESULT");
        unsetenv("PIGEON_FROM");
        remove_tree(dir);
    }
    // Returns the exit status and puts everything written to standard error into *err. The flush
    // before the capture keeps earlier output out of it, and the one after the call brings in what
    // is still buffered.
    int run(const char *unit, std::string *err) {
        const char *argv[] = {"orvex-failed", unit, nullptr};
        int status = 0;
        fflush(stderr);
        testing::internal::CaptureStderr();
        status = failed_main(2, argv, dir);
        fflush(stderr);
        *err = testing::internal::GetCapturedStderr();
        return status;
    }
    std::string dir, old_path;
};

TEST_F(FailedMail, TheAddressOfTheConfigurationIsToldWhatFailed) {
    // TEMPERATURE is a value the guard refuses, so this is a configuration that can make it fail.
    // MAIL and FROM must still be read from it, or nobody would hear of the failure.
    write_file(dir + "/ttyUSB0.conf",
               "global {\n    MAIL = \"cook@example.org\";\n    FROM = kitchen@example.org;\n"
               "    TEMPERATURE = forty;\n}\n");
    std::string err;
    EXPECT_EQ(run("orvex@ttyUSB0.service", &err), 0);
    EXPECT_EQ(err, "orvex-failed: told cook@example.org that orvex@ttyUSB0.service failed\n");
    Calls calls = pigeon_calls(dir + "/pigeon.calls");
    // Ends the test when nothing was recorded, since calls[0] would then be out of range.
    ASSERT_EQ(calls.size(), 1u);
    // The full argument list, in order. The text is built with no lines from the guard, as there
    // is no journal to read them from.
    EXPECT_EQ(calls[0], (std::vector<std::string>{
                            "-r", "cook@example.org", "-s",
                            "orvex@ttyUSB0.service failed: the kitchen is not watched", "-t",
                            failed_text("orvex@ttyUSB0.service", "exit-code", {})}));
    // The sender is not among the arguments; it goes to pigeon through the environment, visible
    // here because run() starts no process of its own.
    EXPECT_STREQ(getenv("PIGEON_FROM"), "kitchen@example.org");
}

// A module mail that cannot be used (it may be why the guard failed) is
// said, and the mail goes the other way, through sendmail.
TEST_F(FailedMail, AModuleMailThatCannotBeUsedLeavesTheMailToSendmail) {
    // With no credentials and no PASSWORD_FILE, the USER of the first case has no password to be
    // found.
    unsetenv("CREDENTIALS_DIRECTORY");
    setenv("STATE_DIRECTORY", (dir + "/state").c_str(), 1);
    struct {
        const char *mail, *said;
    } cases[] = {
        {"    SERVER = \"smtp.example.org:587\";\n    USER = \"kitchen@example.org\";\n",
         "mail: USER needs a password: PASSWORD_FILE, or under systemd the credential "
         "mail-password"},
        {"    SERVR = \"smtp.example.org:587\";\n", "mail: unknown key SERVR"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mail);
        // Clears the record of the round before, so that the count of one below is this round's
        // alone. In the first round there is no file and the failure does not matter.
        unlink((dir + "/pigeon.calls").c_str());
        write_file(dir + "/orvex.conf",
                   std::string("global {\n    MAIL = \"cook@example.org\";\n}\n"
                               "mail {\n") +
                       c.mail + "}\n");
        std::string err;
        // Still 0: the module's fault is reported, but the mail went out.
        EXPECT_EQ(run("orvex.service", &err), 0);
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
        EXPECT_NE(err.find("; trying sendmail instead\n"), std::string::npos) << err;
        EXPECT_EQ(pigeon_calls(dir + "/pigeon.calls").size(), 1u);
    }
    // Not among the variables that TearDown() clears, so it is removed here.
    unsetenv("STATE_DIRECTORY");
}

TEST_F(FailedMail, WithoutAUsableAddressNothingIsMailedAndTheJournalSaysWhy) {
    struct {
        const char *conf; // "" : no file
        std::string said;
    } cases[] = {
        {"", "cannot open config file.: No such file or directory\n"
             "orvex-failed: orvex.service failed and nobody can be told by mail: DIR/orvex.conf: "
             "MAIL: no value for MAIL\n"},
        {"global {\n    MAIL = \"\";\n}\n",
         "orvex-failed: orvex.service failed and nobody can be told by mail: DIR/orvex.conf: "
         "MAIL: the address is empty\n"},
        {"global {\n    MAIL = \"-oQ/tmp@example.org\";\n}\n",
         "orvex-failed: orvex.service failed and nobody can be told by mail: DIR/orvex.conf: "
         "MAIL: the address '-oQ/tmp@example.org' starts with '-'\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.conf);
        unlink((dir + "/orvex.conf").c_str());
        if (*c.conf != '\0')
            write_file(dir + "/orvex.conf", c.conf);
        std::string err, want = c.said;
        // The directory's name is known only at run time, so the expected text holds DIR in its
        // place. Each case needs exactly that word: without it find() gives npos and replace()
        // throws.
        want.replace(want.find("DIR"), 3, dir);
        // 1 says that a guard failed and nobody could be told; a unit that is no guard's gives 64
        // below, before any configuration is read for it.
        EXPECT_EQ(run("orvex.service", &err), 1);
        EXPECT_EQ(err, want);
        EXPECT_TRUE(pigeon_calls(dir + "/pigeon.calls").empty());
    }
    std::string err;
    EXPECT_EQ(run("sshd.service", &err), 64);
    EXPECT_EQ(err, "orvex-failed: sshd.service is no guard's unit\n");
}

TEST(Failed, TheTextSaysWhatTheGuardSaidAndHowToStartItAgain) {
    // The guard's own lines go under "What it said:", and the unit's name is repeated in both
    // commands so that they can be copied as they stand. reset-failed comes first, as systemd may
    // refuse a start while the failures still count against the unit.
    EXPECT_EQ(failed_text("orvex.service", "exit-code",
                          {"orvex.conf: TEMPERATURE must be a number, got 'forty'"}),
              "orvex.service has stopped (exit-code) and will not start again by itself: the "
              "kitchen is not watched.\n\nWhat it said:\norvex.conf: TEMPERATURE must be a "
              "number, got 'forty'\n\nOnce it is mended: systemctl reset-failed orvex.service && "
              "systemctl start orvex.service\n");
}

} // namespace
