// pigeon's spool in process: an entry whole or not at all, what a killed
// pigeon leaves, the bound, the listing.
#include "pigeon/pigeon.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

SpoolEntry entry(const std::string &text, std::vector<std::string> to = {"cook@example.org"}) {
    SpoolEntry e;
    e.from = "kitchen@example.org";
    e.to = to;
    e.message = "Subject: x\r\n\r\n" + text + "\r\n";
    return e;
}

class SpoolTest : public testing::Test {
  protected:
    void SetUp() override {
        dir = make_temp_dir();
        path = dir + "/" + spool_name;
        ASSERT_EQ(spool_open(path, sp), "");
    }
    void TearDown() override {
        spool_close(sp);
        remove_tree(dir);
    }
    std::vector<std::string> files() { return list_dir(path); }
    std::string dir, path;
    Spool sp;
};

TEST(SpoolEntryText, WholeOrSaidWhatIsWrong) {
    SpoolEntry e = entry("Temperature: 41.5°C", {"a@example.org", "b@example.org"});
    std::string text = spool_entry_text(e);
    SpoolEntry back;
    ASSERT_EQ(spool_entry_parse(text, back), "");
    EXPECT_EQ(back.from, e.from);
    EXPECT_EQ(back.to, e.to);
    EXPECT_EQ(back.message, e.message);
    struct {
        std::string text, problem;
    } cases[] = {
        {"", "not a mail of pigeon's spool"},
        {text.substr(0, 10), "not a mail of pigeon's spool"},
        {text.substr(0, 40), "its head is cut short"},
        {text.substr(0, text.size() - 1), "it holds 35 of its 36 bytes"},
        {text + "x", "it holds 37 of its 36 bytes"},
        {"pigeon-spool 1\nfrom kitchen@example.org\nbytes 0\n\n",
         "its head lacks the sender, a recipient or the size"},
        {"pigeon-spool 1\nfrom kitchen@example.org\nto -x@y\nbytes 0\n\n",
         "the address '-x@y' starts with '-'"},
        {"pigeon-spool 1\nfrom a@b\nto c@d\nsubject x\nbytes 0\n\n", "its head holds 'subject x'"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(spool_entry_parse(c.text, back), c.problem) << c.text;
}

TEST_F(SpoolTest, AQueuedMailIsOneFileReadBackWhole) {
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    SpoolEntry e = entry("one");
    ASSERT_EQ(spool_queue(sp, e), "");
    EXPECT_EQ(files(), std::vector<std::string>{e.id + ".mail"});
    ASSERT_EQ(stat((path + "/" + e.id + ".mail").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    SpoolEntry back;
    ASSERT_EQ(spool_read(sp, e.id, back), "");
    EXPECT_EQ(back.message, e.message);
    // Oldest first, by the time each was queued.
    SpoolEntry second = entry("two"), third = entry("three");
    ASSERT_EQ(spool_queue(sp, second), "");
    ASSERT_EQ(spool_queue(sp, third), "");
    EXPECT_EQ(spool_ids(sp), (std::vector<std::string>{e.id, second.id, third.id}));
    ASSERT_EQ(spool_delivered(sp, second.id), "");
    EXPECT_EQ(spool_ids(sp), (std::vector<std::string>{e.id, third.id}));
    // One recipient left: the entry is written anew for that one alone.
    SpoolEntry two = entry("two of them", {"a@example.org", "b@example.org"});
    ASSERT_EQ(spool_queue(sp, two), "");
    two.to = {"b@example.org"};
    ASSERT_EQ(spool_rewrite(sp, two), "");
    ASSERT_EQ(spool_read(sp, two.id, back), "");
    EXPECT_EQ(back.to, std::vector<std::string>{"b@example.org"});
    ASSERT_EQ(spool_refused(sp, e.id), "");
    EXPECT_EQ(spool_ids(sp), (std::vector<std::string>{third.id, two.id}));
    EXPECT_TRUE(file_exists(path + "/" + e.id + ".refused"));
}

TEST_F(SpoolTest, WhatAKilledPigeonLeftIsCompletedRemovedOrSetAside) {
    SpoolEntry whole = entry("whole"), cut = entry("cut"), broken = entry("broken");
    ASSERT_EQ(spool_queue(sp, whole), "");
    ASSERT_EQ(spool_queue(sp, cut), "");
    ASSERT_EQ(spool_queue(sp, broken), "");
    std::string whole_text = spool_entry_text(whole);
    // As a queuer killed after its write (before the rename), one killed in
    // the middle of it, and a file that is no entry at all. Their queuers'
    // pid is one that ended (a child reaped here).
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    waitpid(gone, nullptr, 0);
    auto dead = [&](const std::string &id) { return id.substr(0, 21) + std::to_string(gone); };
    std::string w = dead(whole.id), c = dead(cut.id);
    for (const std::string &id : {whole.id, cut.id})
        unlink((path + "/" + id + ".mail").c_str());
    write_file(path + "/" + w + ".tmp", whole_text);
    write_file(path + "/" + c + ".tmp", whole_text.substr(0, whole_text.size() / 2));
    write_file(path + "/" + broken.id + ".mail", "garbage");
    // A rewrite of a pass cut short, and one that was whole.
    SpoolEntry r1 = entry("rewrite", {"a@example.org", "b@example.org"});
    ASSERT_EQ(spool_queue(sp, r1), "");
    SpoolEntry r1_new = r1;
    r1_new.to = {"b@example.org"};
    write_file(path + "/" + r1.id + ".new", spool_entry_text(r1_new));
    // A queuer alive and writing (holding its file's lock) is left alone.
    SpoolEntry live = entry("live");
    std::string writing =
        path + "/" + live.id.assign("1000000000.000000000-" + std::to_string(getpid())) + ".tmp";
    write_file(writing, "pigeon-spool 1\nfrom");
    int held = open(writing.c_str(), O_RDONLY);
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    std::vector<SpoolRecovery> done = spool_recover(sp);
    std::vector<std::pair<std::string, std::string>> said;
    for (const SpoolRecovery &d : done)
        said.push_back({d.id, d.what});
    std::sort(said.begin(), said.end());
    std::vector<std::pair<std::string, std::string>> want = {
        {broken.id, "unreadable (not a mail of pigeon's spool), kept as " + broken.id + ".broken"},
        {r1.id, "completed"},
        {w, "completed"},
        {c, "half-written, removed (its pigeon never said it was queued)"},
    };
    std::sort(want.begin(), want.end());
    EXPECT_EQ(said, want);
    std::vector<std::string> ids = spool_ids(sp);
    EXPECT_NE(std::find(ids.begin(), ids.end(), w), ids.end());
    EXPECT_EQ(std::find(ids.begin(), ids.end(), c), ids.end());
    SpoolEntry back;
    ASSERT_EQ(spool_read(sp, r1.id, back), "");
    EXPECT_EQ(back.to, std::vector<std::string>{"b@example.org"});
    EXPECT_TRUE(file_exists(writing)) << "a live writer's file is its own";
    // The listing says each state.
    std::string list = spool_list(sp);
    EXPECT_NE(list.find(live.id + " writing 0 -\n"), std::string::npos) << list;
    EXPECT_NE(list.find(broken.id + " broken 0 -\n"), std::string::npos) << list;
    EXPECT_NE(list.find(w + " queued 0 cook@example.org\n"), std::string::npos) << list;
    close(held);
    // A queuer between its create and its lock holds nothing yet: while its
    // pid lives (in this boot) its file is left alone; once it is gone, the
    // file is what it left.
    pid_t queuer = fork();
    if (queuer == 0) {
        pause();
        _exit(0);
    }
    std::string unlocked = "1000000001.000000000-" + std::to_string(queuer);
    write_file(path + "/" + unlocked + ".tmp", "pigeon-spool 1\nfrom");
    EXPECT_NE(spool_list(sp).find(unlocked + " writing 0 -\n"), std::string::npos)
        << spool_list(sp);
    // (The first writer, let go above, names this very process: no live
    // writer of another's, so its half is removed now.)
    done = spool_recover(sp);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].id, live.id);
    kill(queuer, SIGKILL);
    waitpid(queuer, nullptr, 0);
    EXPECT_NE(spool_list(sp).find(unlocked + " half 0 -\n"), std::string::npos) << spool_list(sp);
    done = spool_recover(sp);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].id, unlocked);
    EXPECT_FALSE(file_exists(path + "/" + unlocked + ".tmp"));
}

TEST_F(SpoolTest, TheBoundKeepsTheFirstAndTheNewest) {
    std::vector<std::string> ids;
    for (int i = 0; i < 8; i++) {
        SpoolEntry e = entry("mail " + std::to_string(i));
        ASSERT_EQ(spool_queue(sp, e), "");
        ids.push_back(e.id);
    }
    SpoolEntry refused = entry("refused");
    ASSERT_EQ(spool_queue(sp, refused), "");
    ASSERT_EQ(spool_refused(sp, refused.id), "");
    std::vector<std::string> dropped = spool_bound(sp, 4, 1 << 20, 180);
    // The refused one first (a person was told), then the oldest after the first.
    EXPECT_EQ(dropped, (std::vector<std::string>{refused.id, ids[1], ids[2], ids[3], ids[4]}));
    EXPECT_EQ(spool_ids(sp), (std::vector<std::string>{ids[0], ids[5], ids[6], ids[7]}));
    EXPECT_TRUE(spool_bound(sp, 4, 1 << 20, 180).empty());
    // Bytes bind as well; the first and the newest stay whatever the bound.
    dropped = spool_bound(sp, 100, 10, 180);
    EXPECT_EQ(spool_ids(sp), (std::vector<std::string>{ids[0], ids[7]}));
    SpoolSize size = spool_size(sp);
    EXPECT_EQ(size.mails, 2);
    EXPECT_EQ(size.kept, 0);
}

// Mails queued at the given seconds (their IDs say when), then the bound:
// an episode begins more than the window (180 s) after the mail before it,
// and each episode's first alert stays with the newest mail; only when the
// firsts alone are too many do the oldest of them go, said.
TEST_F(SpoolTest, TheBoundKeepsTheFirstAlertOfEachEpisodeAndTheNewest) {
    struct {
        const char *name;
        std::vector<int> at; // seconds after the outage began
        int max;
        std::vector<int> kept; // indexes into `at`
        int firsts_dropped;
    } cases[] = {
        {"one episode: its first and the newest", {0, 4, 8, 12, 16}, 3, {0, 3, 4}, 0},
        {"a second fire in the same outage keeps its first alert",
         {0, 4, 8, 600, 604, 608},
         4,
         {0, 3, 4, 5},
         0},
        {"the oldest episode's middle goes first", {0, 4, 8, 600, 604, 608}, 5, {0, 2, 3, 4, 5}, 0},
        {"a gap of exactly the window is the same episode", {0, 180, 360, 364}, 2, {0, 3}, 0},
        {"three episodes, room for the firsts and the newest",
         {0, 4, 300, 304, 900, 904},
         4,
         {0, 2, 4, 5},
         0},
        {"more episodes than room: the newest episodes' firsts stay",
         {0, 4, 300, 304, 900, 904},
         3,
         {2, 4, 5},
         1},
        {"the newest mail its own episode", {0, 4, 8, 600}, 2, {0, 3}, 0},
        {"the bound not reached", {0, 600, 1200}, 3, {0, 1, 2}, 0},
    };
    const long long outage = 1766253600;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string &f : files())
            unlink((path + "/" + f).c_str());
        std::vector<std::string> ids;
        for (size_t i = 0; i < c.at.size(); i++) {
            char id[64];
            snprintf(id, sizeof id, "%010lld.%09d-%d", outage + c.at[i], int(i), 4000 + int(i));
            ids.push_back(id);
            SpoolEntry e = entry("mail " + std::to_string(i));
            write_file(path + "/" + ids.back() + ".mail", spool_entry_text(e));
        }
        int firsts = -1;
        std::vector<std::string> dropped = spool_bound(sp, c.max, 1 << 20, 180, &firsts);
        std::vector<std::string> kept;
        for (int k : c.kept)
            kept.push_back(ids[size_t(k)]);
        EXPECT_EQ(spool_ids(sp), kept);
        EXPECT_EQ(dropped.size(), ids.size() - kept.size());
        EXPECT_EQ(firsts, c.firsts_dropped);
    }
}

TEST_F(SpoolTest, TheStateSurvivesAsWrittenAndAGarbledOneIsNone) {
    EXPECT_EQ(spool_state(sp).cls, SpoolState::clear);
    SpoolState st;
    st.cls = SpoolState::held;
    st.next = 1766253900;
    st.failures = 3;
    st.full = true;
    st.why = "smtp.example.org refused the login: 535 5.7.8 bad\ncredentials";
    ASSERT_EQ(spool_set_state(sp, st), "");
    SpoolState back = spool_state(sp);
    EXPECT_EQ(back.cls, SpoolState::held);
    EXPECT_EQ(back.next, st.next);
    EXPECT_EQ(back.failures, 3);
    EXPECT_TRUE(back.full);
    EXPECT_EQ(back.why, "smtp.example.org refused the login: 535 5.7.8 bad credentials");
    write_file(path + "/state", "nonsense");
    EXPECT_EQ(spool_state(sp).cls, SpoolState::clear);
    EXPECT_EQ(files().size(), 1u) << "the state is no mail";
}

TEST_F(SpoolTest, OnePassHoldsTheLock) {
    ASSERT_TRUE(spool_lock(sp, 0));
    Spool other;
    ASSERT_EQ(spool_open(path, other), "");
    EXPECT_FALSE(spool_lock(other, 100));
    spool_unlock(sp);
    EXPECT_TRUE(spool_lock(other, 0));
    spool_close(other);
}

TEST_F(SpoolTest, AnotherUsersFolderIsRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the folder away";
    std::string theirs = dir + "/theirs";
    ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    Spool s;
    EXPECT_EQ(spool_open(theirs, s),
              theirs + " belongs to uid 65534, not to uid 0 (run pigeon as its owner)");
}

TEST(PassBackoff, FromFiveSecondsDoublingToFiveMinutes) {
    std::vector<int> got;
    for (int n = 1; n <= 9; n++)
        got.push_back(pass_backoff_seconds(n));
    EXPECT_EQ(got, (std::vector<int>{5, 10, 20, 40, 80, 160, 300, 300, 300}));
}

} // namespace
