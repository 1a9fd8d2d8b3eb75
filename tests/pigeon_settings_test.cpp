// Module mail's checks, as the guard and pigeon both make them.
#include "pigeon/pigeon.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Each case: the keys and values, and what is wrong ("" none).
struct SettingsCase {
    // A list of pairs and not a map, so the keys are applied in the order written and the first
    // one at fault is the one reported.
    std::vector<std::pair<std::string, std::string>> keys;
    std::string problem;
};

// Feeds each row key by key to mail_setting, then the whole to mail_check, and compares the
// complete message, since the user has only that text to mend the configuration by.
TEST(MailSettings, EachKeyAndTheWholeAreChecked) {
    // Real files are needed because the checks look at existence and permissions on disk.
    std::string dir = make_temp_dir();
    std::string password = dir + "/mail-password", loose = dir + "/loose", ca = dir + "/ca.pem";
    write_file(password, "secret\n");
    // The mode is set explicitly, so that the result does not hang on the umask of whoever runs
    // the tests.
    chmod(password.c_str(), 0600);
    write_file(loose, "secret\n");
    // Readable by group and others, which is what the row with this file must be refused for; the
    // message quotes the mode as 0644.
    chmod(loose.c_str(), 0644);
    // A first line is enough for the row that names this file to pass, so these checks do not
    // demand a complete certificate.
    write_file(ca, "-----BEGIN CERTIFICATE-----\n");
    // A directory inherited from the environment could supply a password and spoil the row where
    // USER has none.
    unsetenv("CREDENTIALS_DIRECTORY");
    SettingsCase cases[] = {
        {{{"SERVER", "smtp.example.org:587"}}, ""},
        {{{"SERVER", "smtp.example.org"}}, ""},
        {{{"SERVER", "[::1]:2525"}, {"SECURITY", "none"}}, ""},
        {{{"SERVER", "127.0.0.1:2525"}, {"SECURITY", "none"}}, ""},
        {{{"SERVER", "localhost:25"}, {"SECURITY", "none"}}, ""},
        {{{"SERVER", "smtp.example.org:465"}, {"SECURITY", "tls"}}, ""},
        {{{"SERVER", "smtp.example.org:587"},
          {"USER", "kitchen@example.org"},
          {"PASSWORD_FILE", password},
          {"CA_FILE", ca}},
         ""},
        {{}, "no value for SERVER (\"host:port\", such as \"smtp.example.org:587\")"},
        {{{"SERVER", "smtp.example.org:"}},
         "SERVER must be \"host:port\" (such as \"smtp.example.org:587\"), got "
         "'smtp.example.org:'"},
        {{{"SERVER", "smtp example.org"}},
         "SERVER must be \"host:port\" (such as \"smtp.example.org:587\"), got 'smtp example.org'"},
        {{{"SERVER", "smtp.example.org:99999"}},
         "SERVER's port must be a number from 1 to 65535, got '99999'"},
        {{{"SERVER", "[::1"}},
         "SERVER must be \"host:port\" (such as \"smtp.example.org:587\"), got '[::1'"},
        {{{"SERVER", "smtp.example.org:25"}, {"SECURITY", "plain"}},
         "SECURITY must be \"starttls\", \"tls\" or \"none\", got 'plain'"},
        {{{"SERVER", "smtp.example.org:25"}, {"SECURITY", "none"}},
         "SECURITY \"none\" would send the login and every mail in plain text: only to a "
         "loopback address (127.0.0.1, ::1, localhost), not to smtp.example.org; use "
         "\"starttls\" or \"tls\""},
        {{{"SERVER", "128.0.0.1:25"}, {"SECURITY", "none"}},
         "SECURITY \"none\" would send the login and every mail in plain text: only to a "
         "loopback address (127.0.0.1, ::1, localhost), not to 128.0.0.1; use \"starttls\" or "
         "\"tls\""},
        {{{"SERVER", "smtp.example.org"}, {"PASSWORD_FILE", password}}, "PASSWORD_FILE needs USER"},
        {{{"SERVER", "smtp.example.org"}, {"USER", "kitchen"}},
         "USER needs a password: PASSWORD_FILE, or under systemd the credential mail-password "
         "(the drop-in /etc/systemd/system/orvex.service.d/credentials.conf with the two lines "
         "[Service] and LoadCredential=mail-password:/etc/orvex/mail-password, then systemctl "
         "daemon-reload and systemctl restart orvex.service)"},
        {{{"SERVER", "smtp.example.org"}, {"USER", "kitchen"}, {"PASSWORD_FILE", loose}},
         "PASSWORD_FILE " + loose +
             ": group or others may read or write it (mode 0644); make it "
             "readable by its owner only: chmod 600 " +
             loose},
        {{{"SERVER", "smtp.example.org"}, {"USER", "kitchen"}, {"PASSWORD_FILE", "relative"}},
         "PASSWORD_FILE must be an absolute path, got 'relative'"},
        {{{"SERVER", "smtp.example.org"}, {"CA_FILE", dir + "/none.pem"}},
         "CA_FILE " + dir + "/none.pem: No such file or directory"},
        {{{"SERVER", "smtp.example.org"}, {"USER", "a\nb"}},
         "USER must be the account's name on one line, got 'a\\x0ab'"},
    };
    for (const SettingsCase &c : cases) {
        MailSettings s;
        // Set by hand because no file is read here; mail_read_conf turns it on when it finds
        // module mail.
        s.on = true;
        std::string problem;
        // Once a key is refused, the remaining ones are skipped, so a later key cannot replace the
        // first message.
        for (const auto &[key, value] : c.keys)
            if (problem.empty())
                problem = mail_setting(s, key, value);
        // The whole is checked only if every key passed on its own; otherwise this would overwrite
        // the message about the key.
        if (problem.empty())
            problem = mail_check(s);
        // The rows have no names, so a failure shows the keys and values instead.
        std::string shown;
        for (const auto &[key, value] : c.keys)
            shown += key + "=" + value + " ";
        EXPECT_EQ(problem, c.problem) << shown;
    }
    remove_tree(dir);
}

TEST(MailSettings, TheCredentialIsThePasswordUnderSystemd) {
    std::string dir = make_temp_dir();
    MailSettings s;
    s.on = true;
    // Asserted, because the password checks below mean nothing if the settings were not taken.
    ASSERT_EQ(mail_setting(s, "SERVER", "smtp.example.org:587"), "");
    ASSERT_EQ(mail_setting(s, "USER", "kitchen@example.org"), "");
    // Plays the part of systemd, which sets this variable for a unit that loads credentials.
    setenv("CREDENTIALS_DIRECTORY", dir.c_str(), 1);
    // Only the first line counts, and its carriage return goes too: the password must be "from the
    // credential", without the \r or the second line.
    write_file(dir + "/mail-password", "from the credential\r\nsecond line\n");
    chmod((dir + "/mail-password").c_str(), 0400);
    std::string password;
    EXPECT_EQ(mail_check(s), "");
    // The returned text is the problem, empty on success; the password itself comes back through
    // the second argument.
    EXPECT_EQ(mail_password(s, password), "");
    EXPECT_EQ(password, "from the credential");
    // An empty one says so, naming the credential.
    write_file(dir + "/mail-password", "\n");
    EXPECT_EQ(mail_check(s), "the credential mail-password " + dir +
                                 "/mail-password: holds no password on its "
                                 "first line");
    // PASSWORD_FILE, when given, is the one read.
    write_file(dir + "/file", "from the file\n");
    // Owner only, since a looser mode would be refused before the file could be preferred.
    chmod((dir + "/file").c_str(), 0600);
    ASSERT_EQ(mail_setting(s, "PASSWORD_FILE", dir + "/file"), "");
    // The credential directory is still set and its file now holds no password, so success here
    // shows that PASSWORD_FILE is read in its place.
    EXPECT_EQ(mail_password(s, password), "");
    EXPECT_EQ(password, "from the file");
    // The environment belongs to the whole process; left set, it would point later tests at a
    // removed directory.
    unsetenv("CREDENTIALS_DIRECTORY");
    remove_tree(dir);
}

// As the shipped unit's own user meets a file made for root: the check says
// how to mend it. Root reads every file, so the check runs as nobody.
TEST(MailSettings, AFileTheServiceCannotReadSaysTheCredentialsTwoLines) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to read as another user";
    std::string dir = make_temp_dir();
    // Lets other users into the directory, so that the refusal comes from the file's own mode,
    // 0600.
    chmod(dir.c_str(), 0755);
    write_file(dir + "/mail-password", "secret\n");
    chmod((dir + "/mail-password").c_str(), 0600);
    // Carries the message back: the child has its own memory, and an expectation that failed there
    // would not count in the parent.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Giving up all three user ids cannot be undone, so a child does it and the test process stays
    // root.
    pid_t child = fork();
    if (child == 0) {
        close(p[0]);
        // The group goes first, because after the user id has changed the process may no longer
        // change its group. _exit leaves without running the test program's own cleanup a second
        // time.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(1);
        MailSettings s;
        s.on = true;
        mail_setting(s, "SERVER", "smtp.example.org");
        mail_setting(s, "USER", "kitchen");
        mail_setting(s, "PASSWORD_FILE", dir + "/mail-password");
        std::string problem = mail_check(s);
        ssize_t n = write(p[1], problem.data(), problem.size());
        // A short write counts as a failure, so the parent never compares half a message.
        _exit(n == ssize_t(problem.size()) ? 0 : 1);
    }
    // The parent's copy of the writing end must be closed, or the read below would wait for ever
    // for an end of file.
    close(p[1]);
    std::string said;
    char buf[1024];
    // Reads until the child's end closes, and does so before waitpid, so the child can never be
    // stuck on a full pipe while the parent waits for it.
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;)
        said.append(buf, size_t(n));
    close(p[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // The exit status means something only after a normal exit, hence the order. A child that
    // could not change its user stops the test here, before its missing text is compared.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string file = dir + "/mail-password";
    // The path appears twice: as the file that could not be read, and as the source in the
    // LoadCredential line, so the advice can be copied as it stands.
    EXPECT_EQ(said, "PASSWORD_FILE " + file +
                        ": Permission denied; a file only root may read is given to the guard's "
                        "unit as the credential mail-password: the drop-in "
                        "/etc/systemd/system/orvex.service.d/credentials.conf with the two lines "
                        "[Service] and LoadCredential=mail-password:" +
                        file +
                        ", then systemctl daemon-reload and systemctl restart orvex.service (and "
                        "the key taken out of orvex.conf)");
    remove_tree(dir);
}

TEST(MailSettings, PigeonReadsTheModuleAsTheGuardDoes) {
    std::string dir = make_temp_dir(), conf = dir + "/orvex.conf";
    MailSettings s;
    // No file, or a file without module mail: pigeon hands to sendmail.
    EXPECT_EQ(mail_read_conf(dir + "/none.conf", s), "");
    EXPECT_FALSE(s.on);
    write_file(conf, "global {\n    MAIL = \"cook@example.org\";\n}\n");
    EXPECT_EQ(mail_read_conf(conf, s), "");
    EXPECT_FALSE(s.on);
    // The key "server" is in lower case on purpose: key names are taken in either case.
    write_file(conf, "global {\n    MAIL = \"cook@example.org\";\n}\nmail {\n"
                     "    server = \"smtp.example.org:2525\";\n    SECURITY = \"tls\";\n}\n");
    EXPECT_EQ(mail_read_conf(conf, s), "");
    EXPECT_TRUE(s.on);
    EXPECT_EQ(s.host, "smtp.example.org");
    // The port given with the server wins over 465, the default for "tls".
    EXPECT_EQ(mail_port(s), 2525);
    // The path of an SMTP URL is the name curl gives in EHLO, here "board".
    EXPECT_EQ(smtp_url(s, "board"), "smtps://smtp.example.org:2525/board");
    // A module that is wrong is still a module: the mails are held, not
    // handed elsewhere.
    write_file(conf, "mail {\n    SERVER = \"smtp.example.org\";\n    SERVRE = \"x\";\n}\n");
    EXPECT_EQ(mail_read_conf(conf, s), conf + ": mail: unknown key SERVRE");
    EXPECT_TRUE(s.on);
    write_file(conf, "mail {\n    SERVER = \"a.example\";\n    SERVER = \"b.example\";\n}\n");
    // A repeated key is an error; neither value silently wins.
    EXPECT_EQ(mail_read_conf(conf, s), conf + ": mail: SERVER is given twice");
    write_file(conf, "mail {\n    SERVER = \"a.example\";\n");
    EXPECT_EQ(mail_read_conf(conf, s), conf + ": module mail has no \"}\"");
    EXPECT_TRUE(s.on);
    remove_tree(dir);
}

TEST(MailSettings, ThePortFollowsTheSecurityUnlessGiven) {
    // With no port in the server, the security picks it: 587, 465 or 25. Only "tls" gives smtps,
    // since STARTTLS begins on a plain connection and shares the smtp scheme with "none".
    struct {
        const char *server, *security;
        int port;
        const char *url;
    } cases[] = {
        {"smtp.example.org", "starttls", 587, "smtp://smtp.example.org:587/h"},
        {"smtp.example.org", "tls", 465, "smtps://smtp.example.org:465/h"},
        {"127.0.0.1", "none", 25, "smtp://127.0.0.1:25/h"},
        {"[::1]:2525", "none", 2525, "smtp://[::1]:2525/h"},
    };
    for (const auto &c : cases) {
        MailSettings s;
        ASSERT_EQ(mail_setting(s, "SERVER", c.server), "");
        ASSERT_EQ(mail_setting(s, "SECURITY", c.security), "");
        // Asked for only after both keys are set, because either of them can decide it.
        EXPECT_EQ(mail_port(s), c.port) << c.server;
        // An IPv6 address keeps its brackets, or its colons would run into the one before the
        // port.
        EXPECT_EQ(smtp_url(s, "h"), c.url);
    }
}

} // namespace
