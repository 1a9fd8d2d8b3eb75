// The alarm rules in process, with a stand-in pigeon that records its calls.
#include "capture.h"
#include "orvex/orvex.h"
#include "pigeon_calls.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string cook = "cook@example.org";

std::string mail_line(const std::string &address, const std::string &text) {
    return "pigeon -r \"" + address + "\" -s \"厨房危险(火灾)报警!!!\" -t \"" + text + "\"\n";
}

class Policy : public testing::Test {
  protected:
    void SetUp() override {
        if (mutex == nullptr) {
            ASSERT_EQ(create_mutex(), 0);
        }
        dir = make_temp_dir();
        mkdir((dir + "/bin").c_str(), 0755);
        ASSERT_EQ(symlink(FAKE_PIGEON_BIN, (dir + "/bin/pigeon").c_str()), 0);
        const char *path = getenv("PATH");
        saved_path = path != nullptr ? path : "";
        setenv("PATH", (dir + "/bin").c_str(), 1);
        setenv("PIGEON_RECORD", (dir + "/calls").c_str(), 1);
        data.ds18b20_shm = &flags[0];
        data.co_shm = &flags[1];
        data.co2_shm = &flags[2];
    }
    void TearDown() override {
        setenv("PATH", saved_path.c_str(), 1);
        unsetenv("PIGEON_RECORD");
        unsetenv("PIGEON_SAY");
        remove_tree(dir);
    }

    // Processes each line; returns what the log got.
    std::string feed(const std::vector<std::string> &lines) {
        return capture_stdout([&] {
            for (const std::string &l : lines)
                process_line(l.c_str(), conf, data);
            mail_wait_all(); // mails run beside the caller: let them finish
        });
    }
    // Mails run side by side: the order they record in is not theirs to keep.
    CALLS calls() {
        CALLS c = pigeon_calls(dir + "/calls");
        std::sort(c.begin(), c.end());
        return c;
    }

    std::string dir, saved_path;
    CONF conf{cook, "40", "50", "900"};
    DATA data;
    int flags[3] = {0, 0, 0}; // room temperature, CO, CO2
};

TEST_F(Policy, EverySecondQualifyingReadingIsATriggerAndTheFirstMailsAtOnce) {
    std::string log =
        feed({"Temperature: 41°C", "Temperature: 42°C", "Temperature: 43°C", "Temperature: 44°C"});
    EXPECT_EQ(log, "Temperature: 41.000°C\n请注意室内温度41.000°C超过1次!\n"
                   "Temperature: 42.000°C\n请注意室内温度42.000°C超过2次!\n" +
                       mail_line(cook, "Temperature: 42°C") +
                       "Temperature: 43.000°C\n请注意室内温度43.000°C超过1次!\n"
                       "Temperature: 44.000°C\n请注意室内温度44.000°C超过2次!\n");
    EXPECT_EQ(calls(), CALLS{mail_args(cook, "Temperature: 42°C")});
    EXPECT_EQ(data.ds18b20_num, 0);
    EXPECT_EQ(data.ds18b20_1st, 0);
}

TEST_F(Policy, LowerReadingsInBetweenLeaveTheCountAlone) {
    std::string log = feed({"Temperature: 41°C", "Temperature: 10°C", "Temperature: 42°C"});
    EXPECT_EQ(log, "Temperature: 41.000°C\n请注意室内温度41.000°C超过1次!\n"
                   "Temperature: 10.000°C\n"
                   "Temperature: 42.000°C\n请注意室内温度42.000°C超过2次!\n" +
                       mail_line(cook, "Temperature: 42°C"));
    EXPECT_EQ(calls().size(), 1u);
}

TEST_F(Policy, TheWindowFlagLetsOneMoreMailOutAndIsLowered) {
    feed({"Temperature: 41°C", "Temperature: 42°C"});
    ASSERT_EQ(calls().size(), 1u);
    flags[0] = 1; // a tick of the timer
    feed({"Temperature: 43°C", "Temperature: 44°C", "Temperature: 45°C", "Temperature: 46°C"});
    EXPECT_EQ(calls(),
              (CALLS{mail_args(cook, "Temperature: 42°C"), mail_args(cook, "Temperature: 44°C")}));
    EXPECT_EQ(flags[0], 0);

    flags[0] = 2; // only 1 counts as raised
    feed({"Temperature: 47°C", "Temperature: 48°C"});
    EXPECT_EQ(calls().size(), 2u);
    EXPECT_EQ(flags[0], 2);
}

TEST_F(Policy, ARaisedFlagAtTheFirstTriggerSendsTwoIdenticalMails) {
    flags[1] = 1;
    std::string log = feed({"CO Concentration: 60 ppm", "CO Concentration: 61 ppm"});
    EXPECT_EQ(log, "CO Concentration: 60.00 ppm\n请注意室内CO浓度60.000 ppm超过1次!\n"
                   "CO Concentration: 61.00 ppm\n请注意室内CO浓度61.000 ppm超过2次!\n" +
                       mail_line(cook, "CO Concentration: 61 ppm") +
                       mail_line(cook, "CO Concentration: 61 ppm"));
    EXPECT_EQ(calls(), (CALLS{mail_args(cook, "CO Concentration: 61 ppm"),
                              mail_args(cook, "CO Concentration: 61 ppm")}));
    EXPECT_EQ(flags[1], 0);
}

TEST_F(Policy, ThresholdTexts) {
    struct {
        const char *threshold;
        const char *line;
        bool qualifies;
    } cases[] = {
        {"40", "Temperature: 40°C", true}, // equal qualifies
        {"40", "Temperature: 39.99°C", false},
        {"30.9", "Temperature: 30°C", true}, // acts as 30
        {"30.9", "Temperature: 29.9°C", false},
        {"", "Temperature: 0°C", true}, // no digits act as 0
        {"", "Temperature: -0.5°C", false},
        {"abc", "Temperature: 0°C", true},
        {"abc", "Temperature: -1°C", false},
        {" \t45x", "Temperature: 44°C", false}, // leading blanks skipped, digits up to the x
        {" \t45x", "Temperature: 45°C", true},
        {"-5", "Temperature: -5°C", true},
        {"99999999999", "Temperature: 2000000000°C", false}, // clamped to the int range
        {"99999999999", "Temperature: 3e9°C", true},
        {"-99999999999", "Temperature: -3e9°C", false},
        {"-99999999999", "Temperature: -2e9°C", true},
        {"40", "Temperature: nan°C", false},
        {"-99999999999", "Temperature: -nan°C", false},
        {"99999999999", "Temperature: inf°C", true},
        {"-99999999999", "Temperature: -inf°C", false},
    };
    for (const auto &c : cases) {
        conf.temperature = c.threshold;
        data = DATA();
        std::string log = feed({c.line});
        EXPECT_EQ(log.find("请注意室内温度") != std::string::npos, c.qualifies)
            << c.threshold << " / " << c.line << ": " << log;
        EXPECT_EQ(data.ds18b20_num, c.qualifies ? 1 : 0) << c.threshold << " / " << c.line;
    }
}

TEST_F(Policy, NaNNeitherCountsNorResets) {
    std::string log = feed(
        {"CO2 Concentration: 950 ppm", "CO2 Concentration: nan ppm", "CO2 Concentration: 960 ppm"});
    EXPECT_EQ(log, "CO2 Concentration: 950.00 ppm\n请注意室内CO2浓度950.000 ppm超过1次!\n\n"
                   "CO2 Concentration: nan ppm\n\n"
                   "CO2 Concentration: 960.00 ppm\n请注意室内CO2浓度960.000 ppm超过2次!\n" +
                       mail_line(cook, "CO2 Concentration: 960 ppm") + "\n");
}

TEST_F(Policy, DangerIsLoggedAlwaysAndMailsFromTheSecondOn) {
    std::string log = feed({"Kitchen danger", "Kitchen danger!", "Kitchen danger!!"});
    const std::string danger = "Kitchen danger (fire) alarm detects CH4!!!\n";
    EXPECT_EQ(log, danger + danger + mail_line(cook, "Kitchen danger!") + danger +
                       mail_line(cook, "Kitchen danger!!"));
    EXPECT_EQ(calls(),
              (CALLS{mail_args(cook, "Kitchen danger!"), mail_args(cook, "Kitchen danger!!")}));
    EXPECT_EQ(data.ch4_num, 1);
    EXPECT_EQ(data.ch4, 1.0f);
    EXPECT_EQ(flags[0] + flags[1] + flags[2], 0);
}

TEST_F(Policy, TheThreeQuantitiesAreIndependent) {
    feed({"Temperature: 41°C", "Temperature: 41°C", "CO Concentration: 51 ppm",
          "CO Concentration: 51 ppm", "CO2 Concentration: 901 ppm", "CO2 Concentration: 901 ppm"});
    ASSERT_EQ(calls().size(), 3u); // each quantity's first alert
    flags[1] = 1;                  // only CO's window opens
    feed({"Temperature: 41°C", "Temperature: 41°C", "CO2 Concentration: 901 ppm",
          "CO2 Concentration: 901 ppm", "CO Concentration: 52 ppm", "CO Concentration: 52 ppm"});
    CALLS got = calls();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_NE(std::find(got.begin(), got.end(), mail_args(cook, "CO Concentration: 52 ppm")),
              got.end());
    EXPECT_EQ(flags[0], 0);
    EXPECT_EQ(flags[1], 0);
    EXPECT_EQ(flags[2], 0);
}

TEST_F(Policy, AddressAndTextReachTheCommandUnchanged) {
    conf.mail = ""; // an empty address is still passed, as an empty argument
    const std::string line = "Kitchen danger \"$HOME\" `touch pwned`; $(touch pwned) 'x' \\ \r";
    feed({line});
    std::string log = feed({line});
    // In the logged line only, the carriage return is written out.
    std::string shown = line.substr(0, line.size() - 1) + "\\x0d";
    EXPECT_EQ(log, "Kitchen danger (fire) alarm detects CH4!!!\n" + mail_line("", shown));
    EXPECT_EQ(calls(), CALLS{mail_args("", line)});
    EXPECT_FALSE(file_exists("pwned"));
    EXPECT_FALSE(file_exists(dir + "/pwned"));
}

TEST_F(Policy, TheCommandLineIsLoggedBeforeTheCommandWrites) {
    setenv("PIGEON_SAY", "pigeon says: sent", 1);
    std::string log = feed({"Kitchen danger", "Kitchen danger"});
    EXPECT_EQ(log, "Kitchen danger (fire) alarm detects CH4!!!\n"
                   "Kitchen danger (fire) alarm detects CH4!!!\n" +
                       mail_line(cook, "Kitchen danger") + "pigeon says: sent\n");
}

TEST_F(Policy, AMissingCommandIsReportedAndTheRulesGoOn) {
    unlink((dir + "/bin/pigeon").c_str());
    testing::internal::CaptureStderr();
    std::string log = feed({"Temperature: 41°C", "Temperature: 42°C"});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "pigeon: No such file or directory\n");
    EXPECT_NE(log.find(mail_line(cook, "Temperature: 42°C")), std::string::npos);
    EXPECT_EQ(data.ds18b20_num, 0);
    EXPECT_EQ(data.ds18b20_1st, 0);
}

TEST_F(Policy, ALockWhoseHolderDiedIsTakenOver) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        lock_mutex();
        _exit(0); // dies holding the lock
    }
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    lock_mutex(); // would wait for ever on a lock that is not robust
    unlock_mutex();
    EXPECT_EQ(pthread_mutex_trylock(mutex), 0) << "the lock is usable again";
    unlock_mutex();
}

} // namespace
