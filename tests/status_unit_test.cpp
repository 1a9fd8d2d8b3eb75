// The guard's side of the status socket in process: its answer, a flood of
// questions, an accept that fails.
#include "ctl/ctl.h"
#include "orvex/link.h"
#include "orvex/orvex.h"
#include "orvex/status.h"
#include "orvex/window.h"
#include "tempdir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using json = nlohmann::json;

// Drives status_serve in this process against a real Unix socket in a private temporary directory.
// The clients live in the same thread: they connect first, wait in the listener's queue, and get
// something only when a test runs a turn with serve. Received bytes are looked at without being
// taken out of the socket, so a test can count answers again after each turn. The slot carries its
// state from one turn to the next, and the time is handed in, so a rest can pass without sleeping.
class StatusSlotTest : public testing::Test {
  protected:
    void SetUp() override {
        // The mutex outlives the fixture object, so it is created only while there is none yet.
        if (mutex == nullptr) {
            ASSERT_EQ(create_mutex(), 0);
        }
        dir = make_temp_dir();
        slot.listener = status_listen((dir + "/orvex.sock").c_str());
        ASSERT_GE(slot.listener, 0);
    }
    void TearDown() override {
        for (int c : clients)
            close(c);
        close(slot.listener);
        remove_tree(dir);
    }
    // A client that connects and has not read yet.
    int connect_client() {
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s/orvex.sock", dir.c_str());
        // A Unix connect succeeds once the connection is queued, before any accept, so one thread
        // can play both sides. Non-blocking, so that a full queue fails the expectation below
        // instead of hanging the test.
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        EXPECT_EQ(connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr), 0);
        clients.push_back(fd);
        return fd;
    }
    // The answer a client has got so far.
    static std::string answer_of(int client) {
        std::string got;
        char buf[4096];
        ssize_t n;
        // MSG_PEEK starts at the first byte on each pass, so the loop ends when a pass shows no
        // more than the one before: 300 bytes give 300 > 0, then 300 > 300 is false. The cast
        // keeps the comparison signed, so the -1 of an empty socket ends it too.
        while ((n = recv(client, buf, sizeof buf, MSG_DONTWAIT | MSG_PEEK)) > ssize_t(got.size()))
            got.assign(buf, size_t(n));
        return got;
    }
    int answered() const {
        int n = 0;
        for (int c : clients)
            n += !answer_of(c).empty();
        return n;
    }
    void serve(steady::time_point now) {
        status_serve(slot, w, conf, options, {now, time(nullptr)});
    }

    std::string dir;
    StatusSlot slot;
    std::vector<int> clients;
    LinkWatch w = link_watch(-1, {steady::now(), time(nullptr)});
    CONF conf{"cook@example.org", "40", "50", "900"};
    Options options;
};

TEST_F(StatusSlotTest, AFloodIsAnsweredAFewConnectionsATurn) {
    // As many as the listener queues (its backlog and one).
    for (int i = 0; i < 2 * status_per_turn + 1; i++)
        connect_client();
    steady::time_point now = steady::now();
    serve(now);
    EXPECT_EQ(answered(), status_per_turn) << "one turn, a bounded slice";
    serve(now);
    EXPECT_EQ(answered(), 2 * status_per_turn);
    serve(now);
    EXPECT_EQ(answered(), 2 * status_per_turn + 1) << "the rest in the next turns";
    EXPECT_EQ(status_pollfd(slot, now), slot.listener);
    EXPECT_EQ(status_next_ms(slot, now), -1);
}

TEST_F(StatusSlotTest, TheAnswerGivesNumbersAndTheLogsText) {
    // status_reading gets no slot: what it records lives outside the fixture, and serve picks it
    // up from there.
    status_reading(kind_rows[0], 21.5f, time(nullptr));
    status_reading(kind_rows[2], std::nanf(""), time(nullptr));
    int c = connect_client();
    serve(steady::now());
    std::string answer = answer_of(c);
    json j = json::parse(answer);
    // 21.5 is exact in binary, so the float compares equal after its way through JSON.
    EXPECT_EQ(j["readings"]["temperature"]["value"], 21.5) << answer;
    EXPECT_EQ(j["readings"]["temperature"]["text"], "21.500");
    EXPECT_TRUE(j["readings"]["co"]["value"].is_null()) << "JSON has no NaN";
    EXPECT_EQ(j["readings"]["co"]["text"], "nan");
    // The "900" that conf holds as text comes out as a number.
    EXPECT_EQ(j["thresholds"]["co2"], 900);
    EXPECT_TRUE(j["mails"]["counted_since"].is_string());
    // This process has no window timer: no guard that watches as it should.
    EXPECT_EQ(j["guard"]["watched"], false);
    EXPECT_EQ(ctl_verdict(answer), CTL_BLIND);
    EXPECT_NE(ctl_format(answer).find("room:        21.500°C at "), std::string::npos);
    EXPECT_NE(ctl_format(answer).find("window:      "), std::string::npos);
}

TEST_F(StatusSlotTest, AnAcceptThatFailsRestsTheSlotAndIsSaidOnce) {
    connect_client();
    // Started before the limit drops, because capturing needs descriptors of its own.
    testing::internal::CaptureStderr();
    // No descriptor left below the limit: accept fails with EMFILE.
    struct rlimit was;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
    // dup returns the lowest free number, and a limit of that number allows only smaller ones.
    // With 0 to 8 open it gives 9, and a limit of 9 leaves nothing to hand out.
    int lowest = dup(slot.listener);
    close(lowest);
    struct rlimit tight = {rlim_t(lowest), was.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    steady::time_point now = steady::now();
    serve(now);
    // Results go into locals while the limit is tight; the expectations wait until it is lifted
    // and stderr is back.
    int rest_fd = status_pollfd(slot, now), rest_ms = status_next_ms(slot, now);
    serve(now + std::chrono::milliseconds(status_rest_ms)); // still failing: not said again
    bool answered_while_tight = answered() > 0;
    setrlimit(RLIMIT_NOFILE, &was);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rest_fd, -1) << "out of poll() while it rests";
    EXPECT_EQ(rest_ms, status_rest_ms);
    EXPECT_FALSE(answered_while_tight);
    EXPECT_EQ(said, "orvex.sock: Too many open files; orvexctl status is not answered until this "
                    "passes\n");
    // The second failure came one rest after the first, so its own rest ends two rests after the
    // first.
    now += std::chrono::milliseconds(2 * status_rest_ms);
    EXPECT_EQ(status_pollfd(slot, now), slot.listener) << "back in poll() after the rest";
    testing::internal::CaptureStderr();
    serve(now);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "orvex.sock: orvexctl status is answered again\n");
    // The failed accepts left the connection in the queue, so the same client is answered now.
    EXPECT_EQ(answered(), 1);
    EXPECT_EQ(status_next_ms(slot, now), -1);
}

} // namespace
