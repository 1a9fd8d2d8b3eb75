// The MQTT module in process: its settings, the discovery configurations
// against Home Assistant's documented schemas, and what waits while the
// broker is away.
#include "mqtt/mqtt.h"
#include "orvex/conf.h"
#include "tempdir.h"

#include <gtest/gtest.h>
#include <mosquitto.h>
#include <netdb.h>
#include <nlohmann/json.hpp>

#include <set>
#include <sys/stat.h>
#include <thread>

namespace {

// The configuration keys Home Assistant documents for MQTT sensors and
// binary sensors (the ones a discovery payload may use, written out in
// full) that orvex sends, and the ones it must send.
const std::set<std::string> common_keys = {
    "availability_topic", "default_entity_id", "device", "device_class", "name",
    "state_topic",        "unique_id"};
const std::set<std::string> sensor_keys = {"expire_after", "state_class", "unit_of_measurement"};
const std::set<std::string> binary_sensor_keys = {"off_delay", "payload_off", "payload_on"};
const std::set<std::string> device_keys = {"identifiers", "manufacturer", "model", "name",
                                           "sw_version"};

MqttSettings settings() {
    MqttSettings s;
    s.host = "192.0.2.10";
    s.topic = "orvex/Bakery-North";
    s.host_name = "Board1";
    return s;
}

TEST(MqttDiscovery, EveryConfigurationKeepsToTheDocumentedSchema) {
    struct {
        const char *component, *object, *device_class, *unit;
    } entities[] = {
        {"sensor", "temperature", "temperature", "°C"},
        {"sensor", "onboard_temperature", "temperature", "°C"},
        {"sensor", "co", "carbon_monoxide", "ppm"},
        {"sensor", "co2", "carbon_dioxide", "ppm"},
        {"binary_sensor", "danger", "gas", nullptr},
        {"binary_sensor", "link", "connectivity", nullptr},
    };
    std::vector<MqttMessage> configs = mqtt_discovery(settings());
    ASSERT_EQ(configs.size(), std::size(entities));
    for (size_t i = 0; i < configs.size(); i++) {
        const auto &want = entities[i];
        const MqttMessage &m = configs[i];
        SCOPED_TRACE(m.topic);
        std::string node = "orvex_Board1_orvex_Bakery-North";
        EXPECT_EQ(m.topic, std::string("homeassistant/") + want.component + "/" + node + "/" +
                               want.object + "/config");
        EXPECT_TRUE(m.retain);
        EXPECT_EQ(m.qos, 1);
        nlohmann::json c = nlohmann::json::parse(m.payload);
        bool sensor = std::string(want.component) == "sensor";
        for (const auto &[key, value] : c.items()) {
            EXPECT_TRUE(common_keys.count(key) ||
                        (sensor ? sensor_keys.count(key) : binary_sensor_keys.count(key)))
                << "not in the documented schema: " << key;
        }
        for (const std::string &key : common_keys)
            EXPECT_TRUE(c.contains(key)) << key;
        EXPECT_FALSE(c.contains("object_id")) << "no longer honoured by Home Assistant";
        EXPECT_EQ(c["unique_id"], node + "_" + want.object);
        EXPECT_EQ(c["default_entity_id"],
                  std::string(want.component) + ".orvex_board1_orvex_bakery_north_" + want.object)
            << "the domain, then a lower-case slug";
        EXPECT_EQ(c["availability_topic"], "orvex/Bakery-North/availability");
        EXPECT_EQ(c["state_topic"], std::string("orvex/Bakery-North/") + want.object);
        EXPECT_EQ(c["device_class"], want.device_class);
        for (const auto &[key, value] : c["device"].items())
            EXPECT_TRUE(device_keys.count(key)) << "device: " << key;
        EXPECT_EQ(c["device"]["identifiers"],
                  nlohmann::json::array({"orvex_Board1_orvex/Bakery-North"}));
        if (sensor) {
            EXPECT_EQ(c["unit_of_measurement"], want.unit);
            EXPECT_EQ(c["state_class"], "measurement");
            EXPECT_EQ(c["expire_after"], 60);
        } else {
            EXPECT_EQ(c["payload_on"], "ON");
            EXPECT_EQ(c["payload_off"], "OFF");
        }
    }
    MqttSettings off = settings();
    off.discovery = "";
    EXPECT_TRUE(mqtt_discovery(off).empty());
    MqttSettings never = settings();
    never.silence_seconds = 0;
    EXPECT_FALSE(nlohmann::json::parse(mqtt_discovery(never)[0].payload).contains("expire_after"))
        << "SILENCE = 0: readings never expire";
}

TEST(MqttSettingsCheck, ValuesThatWouldStartAndThenFailAreRefused) {
    struct {
        const char *key, *value, *problem; // "" : accepted
    } cases[] = {
        {"HOST", "mqtt://192.0.2.10",
         "HOST is a host name or address, not a URL, got 'mqtt://192.0.2.10'"},
        {"HOST", "broker.local", ""},
        {"DISCOVERY", "homeassistant/",
         "DISCOVERY must be a topic without + or #, and without a / at its start, its end or "
         "twice in a row, got 'homeassistant/'"},
        {"DISCOVERY", "home//assistant",
         "DISCOVERY must be a topic without + or #, and without a / at its start, its end or "
         "twice in a row, got 'home//assistant'"},
        {"DISCOVERY", "ha/discovery", ""},
        {"DISCOVERY", "", ""}, // off
        {"TOPIC", "/orvex",
         "TOPIC must be a topic without + or #, and without a / at its start, its end or twice "
         "in a row, got '/orvex'"},
        {"PORT", "8883", ""},
    };
    for (const auto &c : cases) {
        MqttSettings s;
        EXPECT_EQ(mqtt_setting(s, c.key, c.value), c.problem) << c.key << " = " << c.value;
    }
}

TEST(MqttSettingsCheck, ACafileMustHoldACertificate) {
    struct {
        std::string text;
        bool certificate;
    } cases[] = {
        {"-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----\n", true},
        {"junk\n-----BEGIN CERTIFICATE-----\r\n  MIIB\r\n-----END CERTIFICATE-----\r\n", true},
        {"", false},
        {"hello, I am a certificate\n", false},
        {"-----BEGIN CERTIFICATE-----\nMIIB\n", false},                            // no end
        {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", false}, // no DER
        {"-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n", false}, // a key
        {"-----BEGIN CERTIFICATE-----\nM!IB\n-----END CERTIFICATE-----\n", false}, // no base64
    };
    for (const auto &c : cases)
        EXPECT_EQ(mqtt_holds_certificate(c.text), c.certificate) << c.text;
    std::string dir = make_temp_dir();
    write_file(dir + "/key.pem", cases[6].text);
    MqttSettings s;
    s.host = "h";
    s.cafile = dir + "/key.pem";
    EXPECT_EQ(mqtt_check(s), "CAFILE " + dir + "/key.pem holds no PEM certificate");
    remove_tree(dir);
}

// Kitchens on one broker: a named one without TOPIC gets a topic, a client
// id and discovery ids of its own; the one guard of a board keeps its own.
TEST(MqttKitchens, ANamedKitchenWithoutTopicGetsTopicAndIdsOfItsOwn) {
    struct {
        std::string global, mqtt, instance; // instance: ORVEX_INSTANCE, "" unset
        std::string topic, client, node;
    } cases[] = {
        {"", "", "", "orvex", "orvex-Board1-orvex", "orvex_Board1_orvex"},
        {"", " TOPIC = orvex/kitchen;\n", "", "orvex/kitchen", "orvex-Board1-orvex_kitchen",
         "orvex_Board1_orvex_kitchen"},
        {" NAME = north;\n", "", "", "orvex/north", "orvex-Board1-orvex_north",
         "orvex_Board1_orvex_north"},
        {" NAME = \"Bakery North\";\n", "", "", "orvex/Bakery_North",
         "orvex-Board1-orvex_Bakery_North", "orvex_Board1_orvex_Bakery_North"},
        {"", "", "ttyUSB0", "orvex/ttyUSB0", "orvex-Board1-orvex_ttyUSB0",
         "orvex_Board1_orvex_ttyUSB0"},
        // A TOPIC given wins, even the default one.
        {" NAME = north;\n", " TOPIC = site/a;\n", "", "site/a", "orvex-Board1-site_a",
         "orvex_Board1_site_a"},
        {"", " TOPIC = orvex;\n", "ttyUSB0", "orvex", "orvex-Board1-orvex", "orvex_Board1_orvex"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.global + c.mqtt + c.instance);
        if (!c.instance.empty())
            setenv("ORVEX_INSTANCE", c.instance.c_str(), 1);
        ConfFile file;
        file.text = "global {\n MAIL = a@example.org;\n TEMPERATURE = 40;\n CO = 50;\n"
                    " CO2 = 900;\n" +
                    c.global + "}\nmqtt {\n HOST = 192.0.2.10;\n" + c.mqtt + "}\n";
        file.mode = 0100600;
        CONF conf;
        Options options;
        int result = conf_load(file, "orvex.conf", conf, options);
        unsetenv("ORVEX_INSTANCE");
        ASSERT_EQ(result, 0);
        MqttSettings s = options.mqtt;
        s.host_name = "Board1";
        EXPECT_EQ(s.topic, c.topic);
        EXPECT_EQ(mqtt_client_id(s), c.client);
        std::vector<MqttMessage> configs = mqtt_discovery(s);
        ASSERT_EQ(configs.size(), 6u);
        for (const MqttMessage &m : configs) {
            EXPECT_NE(m.topic.find("/" + c.node + "/"), std::string::npos) << m.topic;
            nlohmann::json j = nlohmann::json::parse(m.payload);
            EXPECT_EQ(j["unique_id"].get<std::string>().rfind(c.node + "_", 0), 0u);
            EXPECT_EQ(j["availability_topic"], c.topic + "/availability");
            EXPECT_EQ(j["state_topic"].get<std::string>().rfind(c.topic + "/", 0), 0u);
        }
    }
}

// What is said of a failure, from libmosquitto's code and errno.
TEST(MqttReason, EachFailureInWords) {
    struct {
        int rc, saved_errno;
        const char *reason;
    } cases[] = {
        {MOSQ_ERR_ERRNO, ECONNREFUSED, "Connection refused"},
        {MOSQ_ERR_EAI, EAI_NONAME, "Name or service not known"},
        {MOSQ_ERR_EAI, EAI_AGAIN, "Temporary failure in name resolution"},
        {MOSQ_ERR_EAI, 0, "the name did not resolve"},
        {MOSQ_ERR_KEEPALIVE, 0, "no answer to the keep-alive ping"},
        {MOSQ_ERR_CONN_LOST, 0, "The connection was lost."},
        {MOSQ_ERR_PROTOCOL, 0,
         "A network protocol error occurred when communicating with the broker."},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mqtt_reason(c.rc, c.saved_errno), c.reason) << c.rc;
}

// What the broker's closes tell without a registry: closes within seconds
// of the acceptance, three in a row, are a likely take-over, said once and
// quiet while connections stay short; its end once one lasts. A link that
// stays up a while between losses is a flaky one: each loss is said.
TEST(MqttCloses, ClosesSoonAfterAcceptanceInARowAreALikelyTakeOver) {
    using V = CloseVerdict;
    struct Step {
        double up;    // seconds the connection was up at its loss, or is up now
        bool lasting; // a connection still up (mqtt_close_lasts), not a loss
        V verdict;    // a loss's
        bool over;    // a lasting one's: the take-over said over
        int closed_soon;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    } cases[] = {
        {"a take-over's first rounds, each wait longer, then nobody takes it",
         {{0.4, false, V::loss, false, 1},
          {1.0, false, V::loss, false, 2},
          {2.1, false, V::likely_takeover, false, 3},
          {4.2, false, V::quiet, false, 3},
          {60.5, false, V::quiet, false, 3},
          {119, true, V::loss, false, 3},
          {120, true, V::loss, true, 0},
          {121, true, V::loss, false, 0}}},
        {"a flaky link: up a while between losses",
         {{6, false, V::loss, false, 0},
          {61, false, V::loss, false, 0},
          {5, false, V::loss, false, 0},
          {30, true, V::loss, false, 0}}},
        {"a long connection between closes starts the count again",
         {{1, false, V::loss, false, 1},
          {2, false, V::loss, false, 2},
          {5, false, V::loss, false, 0},
          {1, false, V::loss, false, 1},
          {4.9, false, V::loss, false, 2},
          {0.1, false, V::likely_takeover, false, 3}}},
        {"a loss after a connection that lasted ends the likelihood",
         {{1, false, V::loss, false, 1},
          {1, false, V::loss, false, 2},
          {1, false, V::likely_takeover, false, 3},
          {150, false, V::loss, false, 0},
          {1, false, V::loss, false, 1}}},
    };
    for (const Case &c : cases) {
        CloseWatch w;
        for (size_t i = 0; i < c.steps.size(); i++) {
            const Step &st = c.steps[i];
            SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(i));
            if (st.lasting)
                EXPECT_EQ(mqtt_close_lasts(w, st.up), st.over);
            else
                EXPECT_EQ(mqtt_close_lost(w, st.up), st.verdict);
            EXPECT_EQ(w.closed_soon, st.closed_soon);
        }
    }
}

class MqttPassword : public testing::Test {
  protected:
    void SetUp() override { dir = make_temp_dir(); }
    void TearDown() override {
        unsetenv("CREDENTIALS_DIRECTORY");
        remove_tree(dir);
    }
    std::string secret(const std::string &name, const std::string &text, mode_t mode) {
        std::string path = dir + "/" + name;
        write_file(path, text);
        chmod(path.c_str(), mode);
        return path;
    }
    std::string dir;
};

TEST_F(MqttPassword, APasswordFileOnlyItsOwnerMayRead) {
    struct {
        const char *text;
        mode_t mode;
        const char *password; // null: refused with `problem`
        const char *problem;
    } cases[] = {
        {"s3cret\n", 0600, "s3cret", ""},
        {"s3cret\r\nsecond line\n", 0400, "s3cret", ""},
        {"no line feed", 0600, "no line feed", ""},
        {"s3cret\n", 0640, nullptr,
         ": group or others may read or write it (mode 0640); make it readable by its owner only: "
         "chmod 600 "},
        {"s3cret\n", 0604, nullptr, ": group or others may read or write it (mode 0604)"},
        {"\nsecond\n", 0600, nullptr, ": holds no password on its first line"},
    };
    for (const auto &c : cases) {
        std::string path = secret("password", c.text, c.mode);
        MqttSettings s;
        std::string problem = mqtt_setting(s, "PASSWORD_FILE", path);
        if (c.password != nullptr) {
            EXPECT_EQ(problem, "") << c.text;
            EXPECT_EQ(s.password, c.password);
        } else {
            EXPECT_NE(problem.find("PASSWORD_FILE " + path + c.problem), std::string::npos)
                << problem;
            EXPECT_EQ(problem.find("s3cret"), std::string::npos) << "never shown";
        }
    }
    MqttSettings s;
    EXPECT_EQ(mqtt_setting(s, "PASSWORD_FILE", dir + "/missing"),
              "PASSWORD_FILE " + dir + "/missing: No such file or directory");
}

TEST_F(MqttPassword, ASystemdCredentialIsThePasswordWhenNoneIsGiven) {
    secret("mqtt-password", "from-systemd\n", 0400);
    setenv("CREDENTIALS_DIRECTORY", dir.c_str(), 1);
    MqttSettings s;
    s.host = "h";
    EXPECT_EQ(mqtt_check(s), "");
    EXPECT_EQ(s.password, "") << "no USERNAME, no login";
    s.username = "kitchen";
    EXPECT_EQ(mqtt_check(s), "");
    EXPECT_EQ(s.password, "from-systemd");
    MqttSettings given;
    given.host = "h";
    given.username = "kitchen";
    given.password = "from-orvex.conf";
    EXPECT_EQ(mqtt_check(given), "");
    EXPECT_EQ(given.password, "from-orvex.conf") << "what orvex.conf gives counts";
}

TEST_F(MqttPassword, APasswordInAConfigurationOthersMayReadIsRefused) {
    std::string base = "global {\n MAIL = a@example.org;\n TEMPERATURE = 40;\n CO = 50;\n"
                       " CO2 = 900;\n}\nmqtt {\n HOST = h;\n USERNAME = u;\n";
    struct {
        std::string mqtt;
        mode_t mode;
        std::string err; // the end of standard error; "": accepted
        bool managed = false;
    } cases[] = {
        {" PASSWORD = s3cret;\n}\n", 0100600, ""},
        {" PASSWORD = s3cret;\n}\n", 0100640,
         "PASSWORD stands in a file that group or others may read (mode 0640). Put the password "
         "in a file of its own that only its owner may read and name it in PASSWORD_FILE, or "
         "under systemd give it as the credential mqtt-password (LoadCredential=), or make "
         "orvex.conf readable by its owner only (chmod 600 orvex.conf)\n"},
        // Under the unit neither a file of root's nor a narrower orvex.conf
        // reaches the guard's user: the credential alone is named.
        {" PASSWORD = s3cret;\n}\n", 0100644,
         "PASSWORD stands in a file that group or others may read (mode 0644). Give the "
         "password as the credential mqtt-password: on the first line of "
         "/etc/orvex/mqtt-password (install -m 0600 /dev/null /etc/orvex/mqtt-password), the "
         "drop-in /etc/systemd/system/orvex.service.d/credentials.conf with the two lines "
         "[Service] and LoadCredential=mqtt-password:/etc/orvex/mqtt-password, then systemctl "
         "daemon-reload and systemctl restart orvex.service, and PASSWORD taken out of "
         "orvex.conf\n",
         true},
        {" PASSWORD_FILE = " + secret("p", "s3cret\n", 0600) + ";\n}\n", 0100644, ""},
        {" PASSWORD = s3cret;\n PASSWORD_FILE = " + dir + "/p;\n}\n", 0100600,
         "give PASSWORD or PASSWORD_FILE, not both"},
    };
    unsetenv("ORVEX_INSTANCE");
    for (const auto &c : cases) {
        ConfFile file;
        file.text = base + c.mqtt;
        file.mode = c.mode;
        CONF conf;
        Options options;
        options.managed = c.managed;
        testing::internal::CaptureStderr();
        int result = conf_load(file, "orvex.conf", conf, options);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, c.err.empty() ? 0 : 1) << c.mqtt;
        EXPECT_NE(err.find(c.err), std::string::npos) << err;
        EXPECT_EQ(err.find("s3cret"), std::string::npos) << "never shown";
        if (c.err.empty()) {
            EXPECT_EQ(options.mqtt.password, "s3cret");
        }
    }
}

// Last: it starts the client for the rest of the process, against a port
// where nobody listens.
TEST(MqttAway, ReadingsKeepTheirNewestValueAndEventsWaitInOrderBounded) {
    MqttSettings s = settings();
    s.host = "127.0.0.1";
    s.port = 9;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(mqtt_start(s));
    for (int i = 0; i < 5000; i++) {
        mqtt_reading("temperature", std::to_string(i));
        mqtt_reading("co", std::to_string(i));
    }
    EXPECT_EQ(mqtt_queued(), 2) << "a reading is a state: its newest value waits";
    // Handed over, and a newer value in the next turn: still one per topic.
    mqtt_hand_over();
    EXPECT_EQ(mqtt_queued(), 2);
    mqtt_reading("co", "5001");
    EXPECT_EQ(mqtt_queued(), 2) << "the turn's CO and the waiting one are one message";
    for (int i = 0; i < mqtt_events_max; i++)
        mqtt_danger();
    EXPECT_EQ(mqtt_queued(), 2 + mqtt_events_max);
    for (int i = 0; i < 10; i++)
        mqtt_alert("厨房危险(火灾)报警!!!", "Kitchen danger " + std::to_string(i));
    EXPECT_EQ(mqtt_queued(), 2 + mqtt_events_max) << "bounded: the oldest events go";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("mqtt: broker away, 1000 danger reports and alerts wait; dropping the "
                       "oldest\n"),
              err.rfind("mqtt: broker away"))
        << "said once: " << err;
    EXPECT_NE(err.find("mqtt: broker away"), std::string::npos) << err;
}

} // namespace
