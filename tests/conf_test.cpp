// The daemon's configuration in process: one read of the checked file, and
// every key checked against the keys orvex knows.
#include "orvex/conf.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

const std::string global = "global {\n"
                           "    MAIL = \"cook@example.org\";\n"
                           "    TEMPERATURE = 40;\n"
                           "    CO = 50;\n"
                           "    CO2 = 900;\n";

struct Loaded {
    int result;
    std::string err;
    CONF conf;
    Options options;
};

Loaded load(const std::optional<std::string> &text, mode_t mode = 0100600) {
    Loaded l;
    ConfFile file;
    file.text = text;
    file.mode = mode;
    testing::internal::CaptureStderr();
    l.result = conf_load(file, "orvex.conf", l.conf, l.options);
    l.err = testing::internal::GetCapturedStderr();
    unsetenv("PIGEON_FROM");
    return l;
}

class ConfLoad : public testing::Test {
  protected:
    void SetUp() override {
        dir = make_temp_dir();
        cafile = dir + "/ca.pem";
        // The start of a DER certificate (a SEQUENCE), which is what the check reads.
        write_file(cafile, "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n"
                           "-----END CERTIFICATE-----\n");
    }
    void TearDown() override { remove_tree(dir); }
    std::string dir, cafile;
};

TEST_F(ConfLoad, KeysAreCheckedAgainstTheKnownOnes) {
    struct {
        const char *what;
        std::string text;
        int result;
        std::string err;
    } cases[] = {
        {"the sample", global + "}\n", 0, ""},
        {"a typo in global is said, with what it meant, and ignored",
         global + "    SILENSE = 1;\n}\n", 0,
         "orvex.conf: unknown key SILENSE in module global is ignored (SILENCE?)\n"},
        {"a name like no known one gets no guess", global + "    COLOUR = red;\n}\n", 0,
         "orvex.conf: unknown key COLOUR in module global is ignored\n"},
        {"names are compared without regard to case", global + "    silence = 5;\n}\n", 0, ""},
        {"an entry put aside with # is a note", global + "    # FROM = \"x@y.org\";\n}\n", 0, ""},
        {"a repeated key in global is said; the first counts", global + "    CO = 70;\n}\n", 0,
         "orvex.conf: CO is given twice in module global; the first one counts\n"},
        {"a typo in mqtt stops the start",
         global + "}\nmqtt {\n    HOST = h;\n    CA_FILE = /etc/ssl/ca.pem;\n}\n", 1,
         "orvex.conf: unknown key CA_FILE in module mqtt (CAFILE?)\n"},
        {"so does a misspelt password key",
         global + "}\nmqtt {\n    HOST = h;\n    USERNAME = u;\n    PASWORD = \"secret\";\n}\n", 1,
         "orvex.conf: unknown key PASWORD in module mqtt (PASSWORD?)\n"},
        {"a key given twice in mqtt stops the start",
         global + "}\nmqtt {\n    HOST = h;\n    PORT = 1883;\n    port = 1884;\n}\n", 1,
         "orvex.conf: port is given twice in module mqtt\n"},
        {"a missing value still names its key", "global {\n    TEMPERATURE = 40;\n}\n", 1,
         "orvex.conf: no value for MAIL\n"},
        // One entry per line: what follows an entry's ";" is never read.
        {"a second entry on a line in global is said as ignored",
         global + "    SILENCE = 30; FROM = \"kitchen@example.org\";\n}\n", 0,
         "orvex.conf: FROM after SILENCE on one line in module global is ignored (one entry per "
         "line)\n"},
        {"and says why a value is missing",
         "global {\n    MAIL = a@b.example;\n    TEMPERATURE = 40; CO = 5;\n    CO2 = 900;\n}\n", 1,
         "orvex.conf: CO after TEMPERATURE on one line in module global is ignored (one entry per "
         "line)\norvex.conf: no value for CO\n"},
        {"a second entry after a doubled ;", global + "    SILENCE = 30;; NAME = k;\n}\n", 0,
         "orvex.conf: NAME after SILENCE on one line in module global is ignored (one entry per "
         "line)\n"},
        {"a note after an entry is none", global + "    SILENCE = 30; # half a minute\n}\n", 0, ""},
        {"a note line holding two entries is a note", global + "    # SILENCE = 1; CO = 2;\n}\n", 0,
         ""},
        {"a second entry on a line in mqtt stops the start",
         global + "}\nmqtt {\n    HOST = h;\n    TOPIC = \"k\"; CAFILE = \"/etc/ssl/ca.pem\";\n}\n",
         1,
         "orvex.conf: CAFILE after TOPIC on one line in module mqtt is not read (one entry per "
         "line)\n"},
        {"naming the entry, never its value",
         global + "}\nmqtt {\n    HOST = h;\n    USERNAME = u; PASSWORD = \"secret\";\n}\n", 1,
         "orvex.conf: PASSWORD after USERNAME on one line in module mqtt is not read (one entry "
         "per line)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Loaded l = load(c.text);
        EXPECT_EQ(l.result, c.result);
        EXPECT_EQ(l.err, c.err);
        EXPECT_EQ(l.err.find("secret"), std::string::npos) << "a password is never shown";
    }
}

TEST_F(ConfLoad, TheOptInRulesAreOffUnlessAskedForAndThenChecked) {
    Loaded off = load(global + "}\n");
    ASSERT_EQ(off.result, 0);
    EXPECT_FALSE(off.options.policy.all_clear);
    EXPECT_EQ(off.options.policy.danger_mails_per_hour, 0);
    Loaded on = load(global + "    ALL_CLEAR = Yes;\n    ALL_CLEAR_READINGS = 5;\n"
                              "    DANGER_MAILS_PER_HOUR = 20;\n}\n");
    ASSERT_EQ(on.result, 0) << on.err;
    EXPECT_TRUE(on.options.policy.all_clear);
    EXPECT_EQ(on.options.policy.all_clear_readings, 5);
    EXPECT_EQ(on.options.policy.danger_mails_per_hour, 20);
    struct {
        const char *entry, *err;
    } refused[] = {
        {"ALL_CLEAR = maybe;", "orvex.conf: ALL_CLEAR must be yes or no, got 'maybe'\n"},
        {"ALL_CLEAR_READINGS = 0;",
         "orvex.conf: ALL_CLEAR_READINGS must be a number of readings from 1 to 1000, got '0'\n"},
        {"DANGER_MAILS_PER_HOUR = 0;", "orvex.conf: DANGER_MAILS_PER_HOUR must be a number of "
                                       "mails from 1 to 3600, got '0'\n"},
        {"DANGER_MAILS_PER_HOUR = ten;", "orvex.conf: DANGER_MAILS_PER_HOUR must be a number of "
                                         "mails from 1 to 3600, got 'ten'\n"},
    };
    for (const auto &r : refused) {
        Loaded l = load(global + "    " + r.entry + "\n}\n");
        EXPECT_EQ(l.result, 1) << r.entry;
        EXPECT_EQ(l.err, r.err);
    }
}

// The HTTP channels are off unless a URL is given; a bad value stops the
// start naming its key, and never repeats a URL, whose path or user part
// may be the secret.
TEST_F(ConfLoad, TheChannelsAreOffUnlessAskedForAndTheirSecretsAreNeverSaid) {
    unsetenv("CREDENTIALS_DIRECTORY");
    Loaded off = load(global + "}\n");
    ASSERT_EQ(off.result, 0);
    EXPECT_EQ(off.options.heartbeat.url, "");
    EXPECT_EQ(off.options.heartbeat.seconds, 60);
    EXPECT_EQ(off.options.push.url, "");
    std::string token = dir + "/token";
    write_file(token, "tk_secret123\n");
    chmod(token.c_str(), 0600);
    Loaded on = load(global +
                     "    HEARTBEAT = \"https://hc.example/ping-secret\";\n"
                     "    heartbeat_seconds = 300;\n"
                     "    PUSH = \"https://push.example.org/kitchen-alerts\";\n"
                     "    PUSH_TOKEN_FILE = \"" +
                     token + "\";\n}\n");
    ASSERT_EQ(on.result, 0) << on.err;
    EXPECT_EQ(on.options.heartbeat.url, "https://hc.example/ping-secret");
    EXPECT_EQ(on.options.heartbeat.seconds, 300);
    EXPECT_EQ(on.options.push.url, "https://push.example.org/kitchen-alerts");
    EXPECT_EQ(on.options.push.token, "tk_secret123");
    std::string loose = dir + "/loose";
    write_file(loose, "tk_secret123\n");
    chmod(loose.c_str(), 0644);
    struct {
        std::string entry, err;
    } refused[] = {
        {"HEARTBEAT = \"hc.example/ping-secret\";",
         "orvex.conf: HEARTBEAT must be a URL starting with http:// or https://\n"},
        {"HEARTBEAT = \"ftp://user:pw-secret@hc.example/\";",
         "orvex.conf: HEARTBEAT must be an http:// or https:// URL, got a ftp:// one\n"},
        {"HEARTBEAT_SECONDS = 4;",
         "orvex.conf: HEARTBEAT_SECONDS must be a number of seconds from 5 to 86400, got '4'\n"},
        {"PUSH = \"https:///kitchen-secret\";",
         "orvex.conf: PUSH must name a host, as in https://HOST/PATH\n"},
        {"PUSH_TOKEN_FILE = \"" + token + "\";", "orvex.conf: PUSH_TOKEN_FILE needs PUSH\n"},
        {"PUSH = \"https://push.example.org/k\";\n    PUSH_TOKEN_FILE = \"" + loose + "\";",
         "orvex.conf: PUSH_TOKEN_FILE " + loose +
             ": group or others may read or write it (mode 0644); make it readable by its "
             "owner only: chmod 600 " +
             loose + "\n"},
    };
    for (const auto &r : refused) {
        Loaded l = load(global + "    " + r.entry + "\n}\n");
        EXPECT_EQ(l.result, 1) << r.entry;
        EXPECT_EQ(l.err, r.err) << r.entry;
        EXPECT_EQ(l.err.find("secret"), std::string::npos) << l.err;
    }
    // Under systemd the token may come as the credential push-token.
    std::string credentials = dir + "/credentials";
    ASSERT_EQ(mkdir(credentials.c_str(), 0700), 0);
    write_file(credentials + "/push-token", "tk_from_credential\n");
    chmod((credentials + "/push-token").c_str(), 0400);
    setenv("CREDENTIALS_DIRECTORY", credentials.c_str(), 1);
    Loaded credential = load(global + "    PUSH = \"https://push.example.org/k\";\n}\n");
    Loaded without_push = load(global + "}\n");
    unsetenv("CREDENTIALS_DIRECTORY");
    ASSERT_EQ(credential.result, 0) << credential.err;
    EXPECT_EQ(credential.options.push.token, "tk_from_credential");
    EXPECT_EQ(without_push.result, 0) << "a credential of the unit without PUSH is no error";
    EXPECT_EQ(without_push.options.push.token, "");
}

// NAME says which kitchen; an instance of the template unit is named after
// its device unless NAME says otherwise. A name is one short line.
TEST_F(ConfLoad, AKitchensNameIsOneShortLineOfText) {
    const std::string long_name(65, 'k');
    struct {
        std::string entry;    // in module "global"; empty: none
        const char *instance; // ORVEX_INSTANCE; null: not set
        int result;
        std::string kitchen, err;
    } cases[] = {
        {"", nullptr, 0, "", ""},
        {"NAME = \"bakery north\";", nullptr, 0, "bakery north", ""},
        {"NAME = \"厨房\";", nullptr, 0, "厨房", ""},
        {"NAME = " + std::string(64, 'k') + ";", nullptr, 0, std::string(64, 'k'), ""},
        {"", "ttyUSB0", 0, "ttyUSB0", ""},
        {"NAME = bakery;", "ttyUSB0", 0, "bakery", ""},
        {"", long_name.c_str(), 0, "", ""}, // no name rather than one cut short
        {"NAME = \"\";", nullptr, 1, "", "orvex.conf: NAME must be 1 to 64 characters, got ''\n"},
        {"NAME = " + long_name + ";", "ttyUSB0", 1, "",
         "orvex.conf: NAME must be 1 to 64 characters, got '" + long_name + "'\n"},
        {"NAME = \"a\\tb\";", nullptr, 1, "",
         "orvex.conf: NAME must hold no control character, got 'a\\x09b'\n"},
        {"NAME = \"" + std::string(64, 'k').replace(0, 6, "厨房") + "\";", nullptr, 0,
         std::string(64, 'k').replace(0, 6, "厨房"), ""},
        {"NAME = \"a\xff"
         "b\";",
         nullptr, 1, "", "orvex.conf: NAME must be UTF-8 text, got 'a\\xffb'\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.entry + " / " + (c.instance != nullptr ? c.instance : "no instance"));
        if (c.instance != nullptr)
            setenv("ORVEX_INSTANCE", c.instance, 1);
        Loaded l = load(global + "    " + c.entry + "\n}\n");
        unsetenv("ORVEX_INSTANCE");
        EXPECT_EQ(l.result, c.result);
        EXPECT_EQ(l.err, c.err);
        if (c.result == 0) {
            EXPECT_EQ(l.options.kitchen, c.kitchen);
        }
    }
}

TEST_F(ConfLoad, ValuesComeFromTheFirstEntryOfEachKey) {
    Loaded l = load(global + "    CO = 70;\n    SILENSE = 1;\n    silence = 30;\n}\n");
    ASSERT_EQ(l.result, 0) << l.err;
    EXPECT_EQ(l.conf.mail, "cook@example.org");
    EXPECT_EQ(l.conf.co, "50");
    EXPECT_EQ(l.options.silence_seconds, 30) << "SILENSE is not SILENCE";
}

TEST_F(ConfLoad, AQuotedBraceInThePasswordKeepsTheRestOfTheModule) {
    Loaded l = load(global +
                    "}\nmqtt {\n    HOST = h;\n    USERNAME = u;\n"
                    "    PASSWORD = \"pa}ss\";\n    CAFILE = \"" +
                    cafile + "\";\n}\n");
    ASSERT_EQ(l.result, 0) << l.err;
    EXPECT_EQ(l.options.mqtt.password, "pa}ss");
    EXPECT_EQ(l.options.mqtt.cafile, cafile) << "TLS must not be lost below the brace";
    EXPECT_EQ(l.options.mqtt.port, 8883);
}

TEST_F(ConfLoad, AFileThatCannotBeReadHasNoValues) {
    Loaded l = load(std::nullopt);
    EXPECT_EQ(l.result, 1);
    EXPECT_EQ(l.err, "orvex.conf: no value for MAIL\n");
}

TEST_F(ConfLoad, TheFileIsReadOnlyWhenItIsAPlainFileOfItsOwner) {
    std::string path = dir + "/orvex.conf";
    struct {
        const char *what;
        std::function<void()> make;
        int result;
        bool text;
        std::string err; // <path> stands for the file
    } cases[] = {
        {"a plain file", [&] { write_file(path, global + "}\n"); }, 0, true, ""},
        {"missing", [] {}, 0, false, "cannot open config file.: No such file or directory\n"},
        {"a FIFO", [&] { mkfifo(path.c_str(), 0600); }, 1, false,
         "<path>: not a regular file but a FIFO\n"},
        {"a symbolic link",
         [&] {
             write_file(path + ".real", global + "}\n");
             symlink((path + ".real").c_str(), path.c_str());
         },
         1, false, "<path>: not a regular file but a symbolic link\n"},
        {"group-writable",
         [&] {
             write_file(path, global + "}\n");
             chmod(path.c_str(), 0620);
         },
         1, false, "<path>: writable by group or others (mode 0620), refused\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(path.c_str());
        unlink((path + ".real").c_str());
        c.make();
        ConfFile file;
        testing::internal::CaptureStderr();
        int result = conf_read(path.c_str(), file); // a FIFO must not hang here
        std::string err = testing::internal::GetCapturedStderr();
        std::string want = c.err;
        if (want.find("<path>") == 0)
            want.replace(0, 6, path);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(file.text.has_value(), c.text);
        EXPECT_EQ(err, want);
    }
}

TEST(NearestKey, TyposAndOtherWords) {
    struct {
        const char *name;
        const char *meant;
    } cases[] = {
        {"SILENSE", "SILENCE"},
        {"HEARTBAET", "HEARTBEAT"},
        {"PUSH_TOKEN_FIEL", "PUSH_TOKEN_FILE"},
        {"HEARTBEAT_SECOND", "HEARTBEAT_SECONDS"},
        {"silence", "SILENCE"},
        {"TEMPRETURE", "TEMPERATURE"},
        {"MIAL", "MAIL"},
        {"C02", "CO2"},
        {"FORM", "FROM"},
        {"COLOUR", ""},
        {"X", ""},
        {"TEMP", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(nearest_key(c.name, module_keys("global")), c.meant) << c.name;
    EXPECT_EQ(nearest_key("CA_FILE", module_keys("mqtt")), "CAFILE");
}

// orvex.conf(5) explains every key of the table (conf_keys), each in the
// section of its module, with its range and default: a row added there
// needs its entry here.
TEST(ConfManual, NamesEveryKeyInItsModule) {
    std::string page = read_file(ORVEX_SOURCE_DIR "/dist/man/orvex.conf.5");
    ASSERT_FALSE(page.empty()) << "no dist/man/orvex.conf.5";
    // Each module's section runs to the next section of the page.
    auto section_of = [&](const std::string &module) {
        size_t at = page.find(".SH MODULE " + module + "\n");
        if (at == std::string::npos)
            return std::string();
        size_t end = page.find(".SH ", at + 1);
        return page.substr(at, end == std::string::npos ? end : end - at);
    };
    for (size_t i = 0; i < conf_key_count; i++) {
        const ConfKey &k = conf_keys[i];
        SCOPED_TRACE(k.key);
        std::string section = section_of(k.module);
        ASSERT_FALSE(section.empty()) << "no section for module " << k.module;
        size_t at = section.find(".TP\n.B " + std::string(k.key) + "\n");
        ASSERT_NE(at, std::string::npos) << "not in the section of module " << k.module;
        // The entry as a person reads it: up to the next one, without the
        // font requests.
        size_t next = section.find(".TP\n", at + 1);
        std::string entry = section.substr(at, next == std::string::npos ? next : next - at);
        for (const char *request : {"\n.BR ", "\n.B ", "\n.IR ", "\n.I ", "\n"})
            for (size_t p; (p = entry.find(request)) != std::string::npos;)
                entry.replace(p, strlen(request), " ");
        EXPECT_EQ(entry.find("Required") != std::string::npos, k.required) << entry;
        if (k.max > 0) {
            EXPECT_NE(entry.find(std::to_string(k.min) + " to " + std::to_string(k.max)),
                      std::string::npos)
                << entry;
        }
        if (k.fallback != nullptr) {
            EXPECT_NE(entry.find("default " + std::string(k.fallback)), std::string::npos) << entry;
        }
    }
}

// The defaults the table gives are those the records start with, and each
// key sets one thing.
TEST(ConfKeys, DefaultsAreTheRecordsOwnAndEachKeySetsOneThing) {
    Options o;
    for (size_t i = 0; i < conf_key_count; i++) {
        const ConfKey &k = conf_keys[i];
        SCOPED_TRACE(k.key);
        int targets = (k.text != nullptr) + (k.count != nullptr) + (k.flag != nullptr) +
                      (k.policy_count != nullptr) + (k.set != nullptr);
        bool elsewhere = k.type == KeyType::path || k.type == KeyType::mqtt ||
                         k.type == KeyType::http || k.type == KeyType::mail;
        EXPECT_EQ(targets, elsewhere ? 0 : 1);
        if (k.count != nullptr) {
            EXPECT_EQ(std::to_string(o.*k.count), k.fallback);
        }
        if (k.policy_count != nullptr) {
            EXPECT_EQ(o.policy.*k.policy_count == 0 ? "no limit"
                                                    : std::to_string(o.policy.*k.policy_count),
                      k.fallback);
        }
        if (k.flag != nullptr) {
            EXPECT_STREQ(o.policy.*k.flag ? "yes" : "no", k.fallback);
        }
    }
    // The mqtt module's defaults are MqttSettings' own.
    MqttSettings m;
    const std::pair<std::string, std::string> mqtt_defaults[] = {
        {"PORT", std::to_string(m.port)}, {"TOPIC", m.topic}, {"DISCOVERY", m.discovery}};
    for (const auto &[key, value] : mqtt_defaults) {
        const ConfKey *row = nullptr;
        for (size_t i = 0; i < conf_key_count; i++)
            if (conf_keys[i].key == key && std::string(conf_keys[i].module) == "mqtt")
                row = &conf_keys[i];
        ASSERT_NE(row, nullptr) << key;
        ASSERT_NE(row->fallback, nullptr) << key;
        EXPECT_EQ(row->fallback, value) << key;
    }
    // Module mail's rows are the keys pigeon checks, no more and no fewer,
    // and SECURITY's default is MailSettings' own.
    std::vector<std::string> pigeons(mail_keys, mail_keys + mail_key_count);
    EXPECT_EQ(module_keys("mail"), pigeons);
    for (const std::string &key : module_keys("mail")) {
        MailSettings ms;
        EXPECT_EQ(mail_setting(ms, key, "x").find("unknown key"), std::string::npos) << key;
    }
    MailSettings ms;
    EXPECT_EQ(mail_setting(ms, "SERVERS", "x"), "unknown key SERVERS");
    for (size_t i = 0; i < conf_key_count; i++)
        if (std::string(conf_keys[i].key) == "SECURITY") {
            MailSettings given;
            ASSERT_EQ(mail_setting(given, "SECURITY", conf_keys[i].fallback), "");
            EXPECT_EQ(int(given.security), int(MailSettings().security));
        }
    // HEARTBEAT_SECONDS' default and range are the heartbeat's own.
    const ConfKey *seconds = nullptr;
    for (size_t i = 0; i < conf_key_count; i++)
        if (std::string(conf_keys[i].key) == "HEARTBEAT_SECONDS")
            seconds = &conf_keys[i];
    ASSERT_NE(seconds, nullptr);
    EXPECT_EQ(seconds->fallback, std::to_string(HeartbeatSettings().seconds));
    HeartbeatSettings h;
    EXPECT_EQ(heartbeat_setting(h, "HEARTBEAT_SECONDS", std::to_string(seconds->min)), "");
    EXPECT_EQ(heartbeat_setting(h, "HEARTBEAT_SECONDS", std::to_string(seconds->max)), "");
    EXPECT_NE(heartbeat_setting(h, "HEARTBEAT_SECONDS", std::to_string(seconds->min - 1)), "");
    EXPECT_NE(heartbeat_setting(h, "HEARTBEAT_SECONDS", std::to_string(seconds->max + 1)), "");
}

} // namespace

// Module mail: pigeon's own SMTP. Checked as module mqtt is, by pigeon's
// checks; without it pigeon hands each mail to sendmail as it always did.
TEST_F(ConfLoad, ModuleMailIsCheckedAsPigeonChecksIt) {
    unsetenv("CREDENTIALS_DIRECTORY");
    Loaded off = load(global + "}\n");
    ASSERT_EQ(off.result, 0);
    EXPECT_FALSE(off.options.mail.on);
    std::string password = dir + "/mail-password";
    write_file(password, "secret\n");
    chmod(password.c_str(), 0600);
    Loaded on = load(global +
                     "}\nmail {\n    SERVER = \"smtp.example.org:587\";\n"
                     "    USER = \"kitchen@example.org\";\n    PASSWORD_FILE = \"" +
                     password + "\";\n    CA_FILE = \"" + cafile + "\";\n}\n");
    ASSERT_EQ(on.result, 0) << on.err;
    EXPECT_TRUE(on.options.mail.on);
    EXPECT_EQ(on.options.mail.host, "smtp.example.org");
    EXPECT_EQ(on.options.mail.port, 587);
    EXPECT_EQ(on.options.mail.user, "kitchen@example.org");
    EXPECT_EQ(on.options.mail.ca_file, cafile);
    struct {
        std::string mail, err;
    } refused[] = {
        {"    SERVR = \"smtp.example.org\";\n",
         "orvex.conf: unknown key SERVR in module mail (SERVER?)\n"},
        {"    SERVER = \"smtp.example.org\";\n    SECURTY = \"none\";\n",
         "orvex.conf: unknown key SECURTY in module mail (SECURITY?)\n"},
        {"", "orvex.conf: mail: no value for SERVER (\"host:port\", such as "
             "\"smtp.example.org:587\")\n"},
        {"    SERVER = \"smtp.example.org\";\n    SECURITY = \"none\";\n",
         "orvex.conf: mail: SECURITY \"none\" would send the login and every mail in plain "
         "text: only to a loopback address (127.0.0.1, ::1, localhost), not to "
         "smtp.example.org; use \"starttls\" or \"tls\"\n"},
        {"    SERVER = \"smtp.example.org\";\n    USER = \"kitchen\";\n",
         "orvex.conf: mail: USER needs a password: PASSWORD_FILE, or under systemd the "
         "credential mail-password (the drop-in /etc/systemd/system/orvex.service.d/"
         "credentials.conf with the two lines [Service] and "
         "LoadCredential=mail-password:/etc/orvex/mail-password, then systemctl daemon-reload "
         "and systemctl restart orvex.service)\n"},
        {"    SERVER = \"a.example\";\n    server = \"b.example\";\n",
         "orvex.conf: server is given twice in module mail\n"},
        {"    SERVER = \"a.example\"; USER = \"u\";\n",
         "orvex.conf: USER after SERVER on one line in module mail is not read (one entry per "
         "line)\n"},
    };
    for (const auto &r : refused) {
        Loaded l = load(global + "}\nmail {\n" + r.mail + "}\n");
        EXPECT_EQ(l.result, 1) << r.mail;
        EXPECT_EQ(l.err, r.err);
    }
    Loaded open_end = load(global + "}\nmail {\n    SERVER = \"a.example\";\n");
    EXPECT_EQ(open_end.result, 1);
    EXPECT_NE(open_end.err.find("unterminated module \"mail\""), std::string::npos) << open_end.err;
}

// The hush's and the summary's keys: their defaults without them, their
// values taken, and a bad one refused with the key and the value named.
TEST_F(ConfLoad, TheHushAndSummaryKeys) {
    Loaded off = load(global + "}\n");
    ASSERT_EQ(off.result, 0);
    EXPECT_EQ(off.options.hush_max_minutes, 10);
    EXPECT_EQ(off.options.hush_override, 2);
    EXPECT_EQ(off.options.summary.period, SUMMARY_OFF);
    Loaded on = load(global + "    HUSH_MAX_MINUTES = 20;\n    HUSH_OVERRIDE = 1.5;\n"
                              "    SUMMARY = weekly;\n    SUMMARY_AT = \"07:15\";\n}\n");
    ASSERT_EQ(on.result, 0) << on.err;
    EXPECT_EQ(on.options.hush_max_minutes, 20);
    EXPECT_EQ(on.options.hush_override, 1.5);
    EXPECT_EQ(on.options.summary.period, SUMMARY_WEEKLY);
    EXPECT_EQ(on.options.summary.hour, 7);
    EXPECT_EQ(on.options.summary.minute, 15);
    struct {
        const char *entry, *err_part;
    } refused[] = {
        {"HUSH_MAX_MINUTES = 61;", "HUSH_MAX_MINUTES must be a number of minutes from 1 to 60"},
        {"HUSH_OVERRIDE = 0.5;", "HUSH_OVERRIDE must be a number above 1 and at most 100, got "
                                 "'0.5'"},
        {"SUMMARY = monthly;", "SUMMARY"},
        {"SUMMARY = daily;\n    SUMMARY_AT = \"8h\";", "SUMMARY_AT: \"8h\" is no time of day"},
        {"SUMMARY_AT = \"08:00\";", "SUMMARY_AT"},
    };
    for (const auto &r : refused) {
        Loaded l = load(global + "    " + r.entry + "\n}\n");
        EXPECT_EQ(l.result, 1) << r.entry;
        EXPECT_EQ(l.err.compare(0, 12, "orvex.conf: "), 0) << l.err;
        EXPECT_NE(l.err.find(r.err_part), std::string::npos) << l.err;
    }
}
