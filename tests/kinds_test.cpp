// The table of report kinds: a kind added as one row reaches every user of
// the table (the log line, status, discovery, orvexctl's label).
#include "ctl/ctl.h"
#include "kinds/kinds.h"
#include "mqtt/mqtt.h"
#include "orvex/conf.h"
#include "orvex/link.h"
#include "orvex/rules.h"
#include "orvex/status.h"
#include "orvex/window.h"
#include "recorder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace {

// One more kind, as a new sensor of the node would add it. It lives as long
// as the process: the status answer keeps the kinds it has seen.
const Kind humidity = {"humidity",
                       "Relative humidity",
                       "Humidity",
                       "Humidity: %f %%",
                       "Humidity: %.1f %%\n",
                       "%.1f",
                       " %",
                       "Humidity",
                       "humidity",
                       "%",
                       nullptr,
                       nullptr,
                       "humid",
                       nullptr};

// The daemon's kinds and the one more.
struct ExtraKind : testing::Test {
    std::vector<Kind> rows;
    std::vector<Quantity> bound;
    Kinds kinds{};
    CONF conf{"cook@example.org", "1000000", "1000000", "1000000"};
    DATA data;
    Recorder rec;
    std::string &log = rec.log;
    std::vector<std::pair<std::string, float>> &readings = rec.readings;
    Actions act;

    void SetUp() override {
        rows.assign(kind_rows, kind_rows + kind_count);
        if (mutex == nullptr) { // the status answer reads the window timer
            ASSERT_EQ(create_mutex(), 0);
        }
        rows.push_back(humidity);
        kinds = {rows.data(), rows.size()};
        for (size_t i = 0; i < kind_count; i++)
            bound.push_back(quantities[i]);
        // A float of DATA that no other row of this table holds.
        bound.push_back({humidity, &DATA::ch4, nullptr, &DATA::ch4_num, nullptr, nullptr, nullptr});
        act = rec.actions();
    }

    bool process(const char *line) {
        return process_report(line, bound.data(), bound.size(), conf, data, act, nullptr);
    }
};

TEST_F(ExtraKind, IsParsedAndLoggedBesideTheOthers) {
    EXPECT_TRUE(process("Humidity: 55.5 %"));
    EXPECT_TRUE(process("Temperature: 21°C"));
    EXPECT_FALSE(process("Humidity: dry"));
    EXPECT_EQ(log, "Humidity: 55.5 %\nTemperature: 21.000°C\n");
    EXPECT_EQ(data.ch4, 55.5f);
    EXPECT_EQ(data.ch4_num, 1);
    ASSERT_EQ(readings.size(), 2u);
    EXPECT_EQ(readings[0].first, "humidity");
    EXPECT_EQ(readings[0].second, 55.5f);
    EXPECT_EQ(readings[1].first, "temperature");
}

// A selector with white space in it (which a pattern's white space matches
// by any run of it, or none), or a pattern that does not begin with its
// selector: such a line is read wherever it holds the selector, as a search
// finds it. Each kind is put in the same storage in turn, as a table built
// at run time would.
TEST_F(ExtraKind, SelectorsOfOtherShapesAreLookedForInTheWholeLine) {
    Kind spaced = humidity, later = humidity;
    spaced.selector = "Rel Humidity";
    spaced.pattern = "Rel Humidity: %f %%";
    later.selector = "Humidity";
    later.pattern = "Rel. Humidity: %f %%";
    struct {
        const Kind *kind;
        const char *line;
        float value;
    } cases[] = {
        {&humidity, "Humidity: 40 %", 40.0f},
        {&spaced, "Rel\tHumidity: 56.5 % (Rel Humidity)", 56.5f},
        {&spaced, "RelHumidity: 57.5 % Rel Humidity", 57.5f},
        {&later, "Rel. Humidity: 41 %", 41.0f},
        {&humidity, "Humidity: 42 %", 42.0f},
    };
    Kind row;
    for (const auto &c : cases) {
        row = *c.kind;
        bound.pop_back();
        bound.push_back({row, &DATA::ch4, nullptr, &DATA::ch4_num, nullptr, nullptr, nullptr});
        data = DATA();
        EXPECT_TRUE(process(c.line)) << c.line;
        EXPECT_EQ(data.ch4, c.value) << c.line;
    }
}

TEST_F(ExtraKind, IsInTheStatusAnswerAndOrvexctlLabelsIt) {
    status_reading(humidity, 55.5f, time(nullptr));
    status_reading(kind_rows[0], 21.0f, time(nullptr));
    Now now{steady::now(), time(nullptr)};
    LinkWatch w = link_watch(-1, now);
    std::string answer = status_json(w, conf, Options(), now);
    nlohmann::json j = nlohmann::json::parse(answer);
    EXPECT_EQ(j["readings"]["humidity"]["text"], "55.5") << answer;
    EXPECT_EQ(j["readings"]["humidity"]["value"], 55.5);
    std::string shown = ctl_format(answer, kinds);
    EXPECT_NE(shown.find("humid:"), std::string::npos) << shown;
    EXPECT_NE(shown.find("55.5 % at "), std::string::npos) << shown;
    EXPECT_NE(shown.find("21.000°C at "), std::string::npos) << shown;
    EXPECT_EQ(ctl_format(answer).find("55.5 %"), std::string::npos)
        << "the daemon's own table has no such label";
    EXPECT_NE(shown.find("thresholds:"), std::string::npos);
}

TEST_F(ExtraKind, HasItsDiscoveredSensor) {
    MqttSettings s;
    s.host = "127.0.0.1";
    s.topic = "orvex/kitchen";
    s.host_name = "Board1";
    std::vector<MqttMessage> configs = mqtt_discovery(s, kinds);
    ASSERT_EQ(configs.size(), mqtt_discovery(s).size() + 1);
    const MqttMessage *found = nullptr;
    for (const MqttMessage &m : configs)
        if (m.topic == "homeassistant/sensor/orvex_Board1_orvex_kitchen/humidity/config")
            found = &m;
    ASSERT_NE(found, nullptr);
    nlohmann::json c = nlohmann::json::parse(found->payload);
    EXPECT_EQ(c["name"], "Humidity");
    EXPECT_EQ(c["device_class"], "humidity");
    EXPECT_EQ(c["unit_of_measurement"], "%");
    EXPECT_EQ(c["state_topic"], "orvex/kitchen/humidity");
}

// The daemon's binding of each row: its threshold key is a required number
// of module "global" that sets the very CONF field the rules compare with.
TEST(Kinds, EachThresholdIsAKeyThatSetsTheFieldItsBindingReads) {
    for (size_t i = 0; i < kind_count; i++) {
        const Quantity &q = quantities[i];
        SCOPED_TRACE(kind_rows[i].name);
        EXPECT_EQ(&q.kind, &kind_rows[i]) << "the bindings follow the table's order";
        EXPECT_EQ(q.kind.threshold == nullptr, q.threshold == nullptr);
        EXPECT_EQ(q.kind.warning == nullptr, q.threshold == nullptr);
        if (q.threshold == nullptr)
            continue;
        const ConfKey *key = nullptr;
        for (size_t k = 0; k < conf_key_count; k++)
            if (std::string(conf_keys[k].key) == q.kind.threshold)
                key = &conf_keys[k];
        ASSERT_NE(key, nullptr) << q.kind.threshold;
        EXPECT_STREQ(key->module, "global");
        EXPECT_TRUE(key->required);
        EXPECT_EQ(key->type, KeyType::number);
        EXPECT_EQ(key->text, q.threshold);
    }
}

} // namespace
