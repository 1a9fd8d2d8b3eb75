// The configuration reader: file format, value post-processing and reports.
#include "libconf/libconf.h"
#include "tempdir.h"

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

// One row: the value `key` has in `module` of the text `file`.
struct Lookup {
    const char *what;
    // A std::string rather than a plain pointer, so that a row can be written with a zero byte
    // inside it.
    std::string file;
    const char *module;
    const char *key;
    // Empty when no entry is found, which differs from an entry whose value is the empty string.
    std::optional<std::string> expected;
};

// Holds both quoted and plain values. The lookup table and the file reader's test share it, so a
// change here touches both.
const std::string sample = "global {\n"
                           "    MAIL = \"cook@example.org\";\n"
                           "    TEMPERATURE = 40;\n"
                           "    CO = \"50\";\n"
                           "    CO2 = 900;\n"
                           "}\n";

const std::optional<std::string> none = std::nullopt;

// Joining drops a line feed and the blanks after it, so an A without any ";" runs to the module's
// end and reads "1B = 2". A quoted value ends at a quote directly followed by ";", which is why
// the one closed by a quote, a blank and ";" runs on to B's closing pair. In the zero byte row the
// text stops before the module's "}", so even the complete entry A is not found. Escapes are
// replaced after the value has been cut out, and a doubled backslash protects the letter behind
// it.
const Lookup lookups[] = {
    {"sample mail", sample, "global", "MAIL", "cook@example.org"},
    {"sample plain value", sample, "global", "CO2", "900"},
    {"sample quoted value", sample, "global", "CO", "50"},
    {"key differs in case", sample, "global", "temperature", "40"},
    {"module line in capitals", "GLOBAL {\nA = 1;\n}", "global", "A", "1"},
    {"no blanks around = and ;", "global{\nA=1;\n}", "global", "A", "1"},
    {"blanks inside a name", "global {\n my key = 7;\n}", "global", "MY KEY", "7"},
    {"CR LF line ends", "global {\r\n A = 1;\r\n B = 2;\r\n}\r\n", "global", "B", "2"},
    {"quoted value holds ; and =", "global {\n A = \"a;b=c\";\n}", "global", "A", "a;b=c"},
    {"quoted value over two lines", "global {\n A = \"one \n      two\";\n B = 3;\n}", "global",
     "A", "one two"},
    {"entry after a multi-line value", "global {\n A = \"one\n two\";\n B = 3;\n}", "global", "B",
     "3"},
    {"last entry without ;", "global {\n A = 1;\n B = 2  \n}", "global", "B", "2  "},
    {"plain entry whose ; is on the next line", "global {\n A = 1\n B = 2;\n}", "global", "A",
     none},
    {"complete entry after one without ;", "global {\n A = 1\n B = 2;\n}", "global", "B", "2"},
    {"no entry has a ;: the first runs to the end", "global {\n A = 1\n B = 2\n}", "global", "A",
     "1B = 2"},
    {"no entry has a ;: later ones are lost", "global {\n A = 1\n B = 2\n}", "global", "B", none},
    {"closing quote not followed by ;: runs to the next pair",
     "global {\n A = \"x\" ;\n B = \"y\";\n}", "global", "A", "x\" ;B = \"y"},
    {"closing quote not followed by ;, no later pair", "global {\n A = \"x\" ;\n B = 2;\n}",
     "global", "A", "x\" "},
    {"unclosed quote is a plain value", "global {\n A = \"x;\n}", "global", "A", "x"},
    {"line without = is skipped", "global {\n a note\n A = 1;\n}", "global", "A", "1"},
    {"empty value is a value", "global {\n A = ;\n}", "global", "A", ""},
    {"first of two entries wins", "global {\n A = 1;\n a = 2;\n}", "global", "A", "1"},
    {"first of two modules wins", "global {\n A = 1;\n}\nglobal {\n A = 2;\n}", "global", "A", "1"},
    {"other modules are ignored", "other {\n A = 1;\n}\nglobal {\n A = 2;\n}", "global", "A", "2"},
    {"longer name does not open the module", "globalx {\n A = 1;\n}\nglobal {\n A = 2;\n}",
     "global", "A", "2"},
    {"later module behind a non-blank line", "global\nnote\nglobal {\n A = 1;\n}", "global", "A",
     "1"},
    {"later module behind a name with more text", "global stuff\nglobal {\n A = 1;\n}", "global",
     "A", "1"},
    {"rest of the line after a value is not read", "global {\n A = 1; B = 2;\n}", "global", "B",
     none},
    {"missing key", sample, "global", "NOPE", none},
    {"zero byte ends the text", "global {\n A = 1;\n B = 2;\0\n}"s, "global", "A", none},
    // Post-processing.
    {"escape becomes its control character", "global {\n A = \"x\\ty\";\n}", "global", "A", "x\ty"},
    {"all escapes", "global {\n A = \\r\\n\\b\\v\\f\\t\\a;\n}", "global", "A", "\r\n\b\v\f\t\a"},
    {"doubled backslash gives the literal", "global {\n A = x\\\\ty;\n}", "global", "A", "x\\ty"},
    {"literal beside an escape", "global {\n A = \\\\r\\n;\n}", "global", "A", "\\r\n"},
    {"backslash 0 ends the value", "global {\n A = ab\\0cd;\n}", "global", "A", "ab"},
    {"unknown escape stays", "global {\n A = a\\zb;\n}", "global", "A", "a\\zb"},
    {"value ending in an escape", "global {\n A = ab\\n;\n}", "global", "A", "ab\n"},
    {"escaped line feed survives the joining", "global {\n A = \"l1\\nl2\";\n}", "global", "A",
     "l1\nl2"},
    {"joining keeps the CR before a line feed", "global {\n A = \"a\r\n   b\";\n}", "global", "A",
     "a\rb"},
    // A "}" inside a quoted value does not end the module; elsewhere it does.
    {"quoted } stays in the value", "mqtt {\n P = \"pa}ss\";\n C = x;\n}", "mqtt", "P", "pa}ss"},
    {"entries after a quoted } are found", "mqtt {\n P = \"pa}ss\";\n C = x;\n}", "mqtt", "C", "x"},
    {"single-line module with a quoted }", "g { A = \"}\"; }", "g", "A", "}"},
    {"plain } ends the module", "global {\n A = x}y;\n B = 2;\n}", "global", "B", none},
    {"} after a quoted value on its line ends the module", "global {\n A = \"x\"; }\n B = 2;\n}",
     "global", "B", none},
    {"} in a name ends the module", "global {\n A} = 1;\n B = 2;\n}", "global", "B", none},
    {"a line that begins with } ends a quoted value's reach",
     "global {\n A = \"x\n}\nmqtt {\n H = \"h\";\n}", "global", "A", "x"},
    {"a quote after a later = opens no value", "global {\n A = b = \"}\";\n C = 1;\n}", "global",
     "C", none},
};

// Gives each test its own temporary directory, removed again even when an assertion in the test
// body fails.
class ConfFile : public testing::Test {
  protected:
    void SetUp() override { dir = make_temp_dir(); }
    void TearDown() override { remove_tree(dir); }
    std::string dir;
};

// The format, on text in memory: no file per row.
TEST(ConfText, Lookups) {
    // Passing c_str() makes a zero byte inside a row the end of its text.
    for (const Lookup &l : lookups)
        EXPECT_EQ(conf_lookup(l.file.c_str(), l.module, l.key), l.expected) << l.what;
}

// The lookup's result alone cannot tell a missing module from one without its "}", since neither
// gives a value; the optional last argument can.
TEST(ConfText, SaysWhatBecameOfTheModule) {
    struct {
        const char *text;
        ConfModule state;
    } cases[] = {
        {"global {\n A = 1;\n}", ConfModule::found},
        {"other {\n A = 1;\n}", ConfModule::missing},
        {"gloabl {\n A = 1;\n}", ConfModule::missing},
        {"global {\n A = 1;\n", ConfModule::unterminated},
        {"", ConfModule::missing},
    };
    for (const auto &c : cases) {
        // Left without a value on purpose of the check: the lookup has to set it in each case, the
        // empty text included.
        ConfModule state;
        conf_lookup(c.text, "global", "A", &state);
        EXPECT_EQ(state, c.state) << c.text;
    }
}

TEST(ConfText, EntriesInTheOrderALookupMeetsThem) {
    // The note has no "=" and is skipped. The blanks around "my key" are cut but the one inside
    // stays, and the quotes keep both ";" and "}" in the value.
    std::string text = "global {\n a note\n A = 1;\n  my key  = \"x;}y\";\n a = 2\n B = 3;\n}";
    ConfModule state;
    std::vector<ConfEntry> entries = conf_entries(text.c_str(), "global", &state);
    EXPECT_EQ(state, ConfModule::found);
    std::vector<std::pair<std::string, std::string>> got;
    for (const ConfEntry &e : entries)
        got.push_back({e.name, e.value});
    // "a = 2" has its ";" only on the next line: no entry, as for a lookup.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"A", "1"}, {"my key", "x;}y"}, {"B", "3"}}));
    // Listing and lookup must agree on each entry. This comparison needs names that differ,
    // because a lookup takes the first of two equal ones.
    for (const ConfEntry &e : entries)
        EXPECT_EQ(conf_lookup(text.c_str(), "global", e.name), e.value) << e.name;
    // `state` still says found from the call above, so the check below also shows that it is
    // written again.
    EXPECT_TRUE(conf_entries("other {\n A = 1;\n}", "global", &state).empty());
    EXPECT_EQ(state, ConfModule::missing);
}

// What stands after an entry's ";" on its line, which no lookup reads: the
// caller says it (a second entry there is lost).
TEST(ConfText, WhatFollowsAnEntryOnItsLine) {
    // `after` is the rest of the line without the blanks around it or the CR at its end: "   # the
    // limit  " becomes "# the limit". An entry that has no ";" has an empty rest. What stands
    // there is not an entry of its own, so three on a line give one entry, A, followed by "B = 2;
    // C = 3;".
    struct {
        const char *what;
        std::string text;
        std::vector<std::pair<std::string, std::string>> entries; // name, after
    } cases[] = {
        {"one entry per line", "global {\n A = 1;\n B = \"2\";\n}", {{"A", ""}, {"B", ""}}},
        {"a second plain entry",
         "global {\n A = 40; B = 5;\n C = 3;\n}",
         {{"A", "B = 5;"}, {"C", ""}}},
        {"after a quoted value",
         "mqtt {\n T = \"k\"; CAFILE = \"/ca.pem\";\r\n}",
         {{"T", "CAFILE = \"/ca.pem\";"}}},
        {"a quoted value that holds ; and =", "global {\n A = \"x; B = 2;\";\n}", {{"A", ""}}},
        {"after a quoted value over two lines",
         "global {\n A = \"one\n two\"; B = 2;\n C = 3;\n}",
         {{"A", "B = 2;"}, {"C", ""}}},
        {"a note", "global {\n A = 1;   # the limit  \n}", {{"A", "# the limit"}}},
        {"the last entry without ;", "global {\n A = 1;\n B = 2\n}", {{"A", ""}, {"B", ""}}},
        {"three on a line", "global {\n A = 1; B = 2; C = 3;\n}", {{"A", "B = 2; C = 3;"}}},
    };
    for (const auto &c : cases) {
        std::vector<std::pair<std::string, std::string>> got;
        // The first letter of the text picks the module, so a row for a module other than these
        // two needs a change here.
        const char *module = c.text[0] == 'm' ? "mqtt" : "global";
        for (const ConfEntry &e : conf_entries(c.text.c_str(), module))
            got.push_back({e.name, e.after});
        EXPECT_EQ(got, c.entries) << c.what;
    }
}

// Compares the two ways in, instead of repeating the expected values. NONE is not in the sample,
// so the case without a value is compared too.
TEST_F(ConfFile, TheFileReaderFindsWhatTheTextLookupFinds) {
    std::string path = dir + "/orvex.conf";
    write_file(path, sample);
    for (const char *key : {"MAIL", "TEMPERATURE", "CO", "CO2", "NONE"})
        EXPECT_EQ(read_conf(path, "global", key), conf_lookup(sample.c_str(), "global", key))
            << key;
}

// Each case yields no value, and what sets them apart is the text on stderr. A key that is missing
// from a sound module is the one silent case. In the hidden module row, "global {" directly below
// a bare "global" is not found, while the lookup table shows that it is when another line stands
// between them.
TEST_F(ConfFile, Reports) {
    struct Case {
        const char *what;
        const char *file; // null: no file at all
        const char *module;
        const char *key;
        std::string report;
    } cases[] = {
        {"missing file", nullptr, "global", "A",
         "cannot open config file.: No such file or directory\n"},
        {"missing module", "other {\n A = 1;\n}", "global", "A",
         "read module error: no module \"global\" in <path>\n"},
        {"module without }", "global {\n A = 1;\n", "global", "A",
         "read module error: unterminated module \"global\"\n"},
        {"hidden module", "global\nglobal {\n A = 1;\n}", "global", "A",
         "read module error: no module \"global\" in <path>\n"},
        {"missing key is silent", "global {\n A = 1;\n}", "global", "B", ""},
    };
    for (const Case &c : cases) {
        std::string path = dir + "/case.conf";
        // The cases share one path, so a file left by an earlier one would otherwise be read by a
        // case that wants none.
        remove(path.c_str());
        if (c.file != nullptr)
            write_file(path, c.file);
        // Only the reader runs while stderr is captured, so the comparison covers its whole output
        // and nothing else.
        testing::internal::CaptureStderr();
        std::optional<std::string> got = read_conf(path, c.module, c.key);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(got) << c.what;
        std::string report = c.report;
        // The directory's name is known only at run time, so the table writes <path> and the real
        // path takes its place here; a report without the mark stays as it is.
        size_t at = report.find("<path>");
        if (at != std::string::npos)
            report.replace(at, 6, path);
        EXPECT_EQ(err, report) << c.what;
    }
}

// Ties the example file to these values: whoever changes one of them there must change it here as
// well.
TEST(ShippedConf, TheExampleConfigurationHoldsAllFourValues) {
    // The macro has to be a string literal, since it is joined to the path by standing next to it.
    const std::string file = ORVEX_SOURCE_DIR "/dist/orvex.conf.example";
    EXPECT_EQ(read_conf(file, "global", "MAIL"), "cook@example.org");
    EXPECT_EQ(read_conf(file, "global", "TEMPERATURE"), "40");
    EXPECT_EQ(read_conf(file, "global", "CO"), "50");
    EXPECT_EQ(read_conf(file, "global", "CO2"), "900");
}

// On Linux a directory can be opened for reading and fails only when it is read, so a successful
// open is not enough to tell that there is a file. The report has the same beginning as for a
// missing file, with the system's own reason after it.
TEST_F(ConfFile, DirectoryIsReportedNotRead) {
    testing::internal::CaptureStderr();
    std::optional<std::string> got = read_conf(dir, "global", "A");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(got);
    EXPECT_EQ(err, "cannot open config file.: Is a directory\n");
}

} // namespace
