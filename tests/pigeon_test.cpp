// The mail command in process: options, message composition, delivery.
#include "capture.h"
#include "emulation.h"
#include "pigeon/pigeon.h"
#include "tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The program name goes in front because parse_args takes its arguments in the shape of main's
// argv. `args` is a copy, so the rows keep their own lists. No null pointer follows the last
// element: the count alone marks the end.
int parse(std::vector<const char *> args, Mail &mail, std::string &error) {
    args.insert(args.begin(), "pigeon");
    return parse_args(int(args.size()), args.data(), mail, error);
}

TEST(PigeonArgs, Accepted) {
    struct {
        std::vector<const char *> args;
        // The expected fields stand in the order address, subject, text, recipients. The address
        // keeps the -r value as typed, blanks and commas included, while the recipients are the
        // trimmed elements: " a@b ,\tc@d,e@f" stays whole in the one and becomes three entries in
        // the other.
        Mail mail;
    } cases[] = {
        {{"-r", "cook@example.org", "-s", "S", "-t", "T"}, {"cook@example.org", "S", "T", {}}},
        {{"-t", "T", "-r", "a@b", "-s", "S"}, {"a@b", "S", "T", {}}},
        {{"-s", "", "-t", "", "-r", "a@b"}, {"a@b", "", "", {}}},
        {{"-r", "a@b", "-s", "-h", "-t", "-5 degrees\r\n"}, {"a@b", "-h", "-5 degrees\r\n", {}}},
        {{"-r", "a.b+c@d.example", "-s", "S\tT", "-t", "x"},
         {"a.b+c@d.example", "S\tT", "x", {"a.b+c@d.example"}}},
        {{"-r", "cook@example.org, owner@example.org", "-s", "S", "-t", "T"},
         {"cook@example.org, owner@example.org",
          "S",
          "T",
          {"cook@example.org", "owner@example.org"}}},
        {{"-r", " a@b ,\tc@d,e@f", "-s", "S", "-t", "T"},
         {" a@b ,\tc@d,e@f", "S", "T", {"a@b", "c@d", "e@f"}}},
    };
    for (const auto &c : cases) {
        Mail mail;
        std::string error;
        EXPECT_EQ(parse(c.args, mail, error), 0) << error;
        EXPECT_EQ(mail.address, c.mail.address);
        EXPECT_EQ(mail.subject, c.mail.subject);
        EXPECT_EQ(mail.text, c.mail.text);
        std::vector<std::string> one = {c.mail.address};
        EXPECT_EQ(mail.recipients, c.mail.recipients.empty() ? one : c.mail.recipients);
    }
    Mail mail;
    std::string error;
    // Help has a result of its own, 1, so that a caller can tell it from a mail to send;
    // pigeon_main turns it into exit status 0, as SettingsAndExitStatus checks.
    EXPECT_EQ(parse({"-h"}, mail, error), 1);
}

// Several rows break more than one rule, and so fix which one is reported. With no arguments at
// all, -r is named first. 'a@b\r\nBcc: x@y' also has a blank, a ':' and a second '@', but the
// control character wins. In a list, only the element at fault is quoted, as in 'c d@e'.
TEST(PigeonArgs, Rejected) {
    struct {
        std::vector<const char *> args;
        const char *error;
    } cases[] = {
        {{}, "-r ADDRESS is missing"},
        {{"-s", "S", "-t", "T"}, "-r ADDRESS is missing"},
        {{"-r", "a@b", "-t", "T"}, "-s SUBJECT is missing"},
        {{"-r", "a@b", "-s", "S"}, "-t TEXT is missing"},
        {{"-r", "a@b", "-r", "c@d", "-s", "S", "-t", "T"}, "-r is given twice"},
        {{"-r", "a@b", "-s", "S", "-t", "T", "-t", "U"}, "-t is given twice"},
        {{"-r", "a@b", "-s", "S", "-t", "T", "-x", "y"}, "unknown option '-x'"},
        {{"-r", "a@b", "-s", "S", "-t", "T", "--"}, "unknown option '--'"},
        {{"-r", "a@b", "-s", "S", "-t", "T", "extra"}, "unexpected argument 'extra'"},
        {{"-r", "a@b", "-s", "S", "-t"}, "-t needs a value"},
        {{"-h", "-r", "a@b"}, "-h goes alone"},
        {{"-r", "", "-s", "S", "-t", "T"}, "the address is empty"},
        {{"-r", "-oQ/tmp@x", "-s", "S", "-t", "T"}, "the address '-oQ/tmp@x' starts with '-'"},
        {{"-r", "a\tb@c", "-s", "S", "-t", "T"},
         "the address 'a\\x09b@c' holds a control character"},
        {{"-r", "a@b\r\nBcc: x@y", "-s", "S", "-t", "T"},
         "the address 'a@b\\x0d\\x0aBcc: x@y' holds a control character"},
        {{"-r", "a@b\x7f", "-s", "S", "-t", "T"},
         "the address 'a@b\\x7f' holds a control character"},
        {{"-r", "a b@c", "-s", "S", "-t", "T"}, "the address 'a b@c' holds a blank"},
        {{"-r", "cook.example.org", "-s", "S", "-t", "T"},
         "the address 'cook.example.org' has no '@'"},
        {{"-r", "ü@bücher.example", "-s", "S", "-t", "T"},
         "the address '\\xc3\\xbc@b\\xc3\\xbccher.example' holds a byte that is not ASCII"},
        {{"-r", "<evil@example.net>cook@example.org", "-s", "S", "-t", "T"},
         "the address '<evil@example.net>cook@example.org' holds '<'"},
        {{"-r", "\"a\"@b", "-s", "S", "-t", "T"}, "the address '\"a\"@b' holds '\"'"},
        {{"-r", "a@b;c@d", "-s", "S", "-t", "T"}, "the address 'a@b;c@d' holds ';'"},
        {{"-r", "a@b:c", "-s", "S", "-t", "T"}, "the address 'a@b:c' holds ':'"},
        {{"-r", "a\\b@c", "-s", "S", "-t", "T"}, "the address 'a\\b@c' holds '\\'"},
        {{"-r", "@b", "-s", "S", "-t", "T"},
         "the address '@b' is not a local part, one '@' and a domain"},
        {{"-r", "a@", "-s", "S", "-t", "T"},
         "the address 'a@' is not a local part, one '@' and a domain"},
        {{"-r", "a@b@c", "-s", "S", "-t", "T"},
         "the address 'a@b@c' is not a local part, one '@' and a domain"},
        {{"-r", "a@b,,c@d", "-s", "S", "-t", "T"},
         "the address list 'a@b,,c@d' has an empty element"},
        {{"-r", "a@b,", "-s", "S", "-t", "T"}, "the address list 'a@b,' has an empty element"},
        {{"-r", ", a@b", "-s", "S", "-t", "T"}, "the address list ', a@b' has an empty element"},
        {{"-r", "a@b, c d@e", "-s", "S", "-t", "T"}, "the address 'c d@e' holds a blank"},
        {{"-r", "a@b", "-s", "S\r\nBcc: x@y", "-t", "T"}, "the subject holds a line break"},
        {{"-r", "a@b", "-s", "S\n", "-t", "T"}, "the subject holds a line break"},
    };
    for (const auto &c : cases) {
        Mail mail;
        std::string error;
        EXPECT_EQ(parse(c.args, mail, error), PIGEON_USAGE) << c.error;
        // The whole text is compared, so the escaped form of the bytes is checked too: a tab must
        // be shown as the four characters \x09 and must not reach the error message raw.
        EXPECT_EQ(error, c.error);
    }
}

// An independent base64 decoder, so the tests do not check the encoder
// against itself.
std::string unbase64(const std::string &s) {
    std::string out;
    // Only the low `bits` bits of `v` are still to be written. Older ones stay above them and drop
    // off the top as `v` shifts, which is well defined for an unsigned type.
    unsigned v = 0;
    int bits = 0;
    for (char c : s) {
        int d = c >= 'A' && c <= 'Z'   ? c - 'A'
                : c >= 'a' && c <= 'z' ? c - 'a' + 26
                : c >= '0' && c <= '9' ? c - '0' + 52
                : c == '+'             ? 62
                : c == '/'             ? 63
                                       : -1;
        // Padding and line breaks have no value and are passed over, so a folded body decodes like
        // one on a single line.
        if (d < 0)
            continue;
        v = (v << 6) | unsigned(d);
        bits += 6;
        // For "eA==" the digits are 30 and 0. After the first there are 6 bits, too few for a
        // byte; after the second there are 12, v is 1920, and 1920 >> 4 is 120, the letter 'x'.
        // The 4 bits left over are dropped.
        if (bits >= 8) {
            bits -= 8;
            out += char((v >> bits) & 0xff);
        }
    }
    return out;
}

// Gives the lines without their CRLF, and fails the calling test if the last line has none.
// "a\r\n\r\n" gives "a" and an empty line; an empty string gives no lines and passes.
std::vector<std::string> split_crlf(const std::string &s) {
    std::vector<std::string> lines;
    size_t p = 0;
    for (size_t e; (e = s.find("\r\n", p)) != std::string::npos; p = e + 2)
        lines.push_back(s.substr(p, e - p));
    // After the loop `p` stands just past the last CRLF, so it equals the size exactly when
    // nothing follows.
    EXPECT_EQ(p, s.size()) << "text after the last CRLF";
    return lines;
}

// A UTF-8 continuation byte has the form 10xxxxxx. 0xe5, which starts a character, gives 0xc0
// under the mask and passes; 0x8e gives 0x80 and shows that a character was cut before this point.
bool starts_whole_char(const std::string &bytes) {
    return bytes.empty() || (static_cast<unsigned char>(bytes[0]) & 0xc0) != 0x80;
}

TEST(PigeonSubject, PlainWhenPrintableAsciiOnOneLine) {
    EXPECT_EQ(subject_header("Kitchen alarm"), "Subject: Kitchen alarm\r\n");
    EXPECT_EQ(subject_header(""), "Subject: \r\n");
    // The longest subject that stays plain: 9 characters of "Subject: " and 69 more make a line of
    // 78. The next test takes 70 and expects an encoded word.
    EXPECT_EQ(subject_header(std::string(69, 'a')), "Subject: " + std::string(69, 'a') + "\r\n");
}

TEST(PigeonSubject, EncodedWordsOtherwise) {
    std::string chinese = "厨房危险(火灾)报警!!!";
    std::string long_chinese;
    // One copy is 29 bytes, so this makes 348. A word of 75 characters has 63 left for base64,
    // which is 60 in whole groups of four, or 45 bytes: the subject has to spread over at least 8
    // words, and a cut can fall inside a three-byte character.
    for (int i = 0; i < 12; i++)
        long_chinese += chinese;
    const std::string subjects[] = {
        chinese,
        long_chinese,
        std::string(70, 'a'),            // plain, but too long for one line
        "looks =?UTF-8?B?encoded?= but", // would be decoded by a reader
        "tab\there",
        "emoji 🔥🔥🔥🔥🔥🔥🔥🔥🔥🔥🔥🔥🔥🔥🔥🔥🔥🔥🔥🔥 and ü",
        "\xff\xfe invalid \xc3",
    };
    for (const std::string &subject : subjects) {
        std::string header = subject_header(subject);
        std::vector<std::string> lines = split_crlf(header);
        ASSERT_FALSE(lines.empty());
        std::string decoded;
        for (size_t i = 0; i < lines.size(); i++) {
            std::string line = lines[i];
            EXPECT_LE(line.size(), 76u) << subject;
            // The first word follows the 9 characters of "Subject: ", the later ones the single
            // blank that marks a folded line.
            std::string word = i == 0 ? line.substr(9) : line.substr(1);
            EXPECT_EQ(line.substr(0, i == 0 ? 9 : 1), i == 0 ? "Subject: " : " ") << subject;
            EXPECT_LE(word.size(), 75u) << subject;
            // These two stop the test at once, since the substr below counts on a word that has
            // both its 10-character opening and its 2-character end.
            ASSERT_EQ(word.substr(0, 10), "=?UTF-8?B?") << subject;
            ASSERT_EQ(word.substr(word.size() - 2), "?=") << subject;
            std::string bytes = unbase64(word.substr(10, word.size() - 12));
            // A reader may decode each encoded word by itself, so each must hold whole characters.
            EXPECT_TRUE(starts_whole_char(bytes)) << "split inside a character: " << subject;
            decoded += bytes;
        }
        // The words are joined with nothing between them, as a mail reader drops the blank between
        // neighbouring encoded words. The row of invalid bytes also comes back unchanged:
        // subject_header encodes what it gets, and the repair is left to compose_message.
        EXPECT_EQ(decoded, subject);
    }
}

TEST(PigeonMessage, HeadersAndABodyThatCarriesAnyText) {
    const std::string texts[] = {
        "Temperature: 45.2°C",
        "Kitchen danger \"$HOME\" `id`; rm -rf / ; 'x'",
        "line one\r\nline two\rthree\n",
        ".\r\n.leading dot\r\nFrom the kitchen\r\nFrom x",
        "厨房危险 and bytes \x01\x1b\x7f",
        std::string(2000, 'x'),
        "",
    };
    for (const std::string &text : texts) {
        Mail mail{"cook@example.org", "厨房危险(火灾)报警!!!", text, {"cook@example.org"}};
        // The time and the Message-ID are passed in, so the headers below can be checked without a
        // clock or a random part.
        std::string m = compose_message(mail, "orvex@kitchen", 0, "<1.2.3@kitchen>");
        size_t split = m.find("\r\n\r\n");
        ASSERT_NE(split, std::string::npos);
        // The 2 keeps the CRLF that ends the last header, without which split_crlf would report
        // text after the last line end. The body starts after all 4 bytes of the empty line.
        std::vector<std::string> head = split_crlf(m.substr(0, split + 2));
        std::vector<std::string> body = split_crlf(m.substr(split + 4));
        EXPECT_EQ(m.find('\n'), m.find("\r\n") + 1) << "bare line feed";
        // A CR as the very last byte is caught as well: m[m.size()] is a null character, not a
        // line feed.
        for (size_t p = 0; (p = m.find('\r', p)) != std::string::npos; p++)
            ASSERT_EQ(m[p + 1], '\n') << "bare carriage return";

        // The checks go by position, so the order of the headers is part of what is tested; a
        // header added among them shifts the ones after it.
        EXPECT_EQ(head[0], "From: orvex@kitchen");
        EXPECT_EQ(head[1], "To: cook@example.org");
        EXPECT_EQ(head[2], "Subject: =?UTF-8?B?5Y6o5oi/5Y2x6ZmpKOeBq+eBvinmiqXoraYhISE=?=");
        EXPECT_EQ(head[3].substr(0, 6), "Date: ");
        EXPECT_EQ(head[3].substr(head[3].size() - 5), "+0000"); // TZ is UTC under ctest's env
        EXPECT_EQ(head[4], "Message-ID: <1.2.3@kitchen>");
        EXPECT_EQ(head[5], "MIME-Version: 1.0");
        EXPECT_EQ(head[6], "Content-Type: text/plain; charset=UTF-8");
        EXPECT_EQ(head[7], "Content-Transfer-Encoding: base64");
        std::string joined;
        for (const std::string &line : body) {
            EXPECT_LE(line.size(), 76u);
            // With just these characters no body line can be a lone dot or start with "From ",
            // which mail transports may treat specially. That is how the texts above with such
            // lines get through unharmed.
            EXPECT_EQ(line.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                             "0123456789+/="),
                      std::string::npos);
            joined += line;
        }
        // Nothing may be added or lost, be it a line feed at the end of the text or the empty
        // text, whose body decodes to nothing.
        EXPECT_EQ(unbase64(joined), text);
    }
}

// A text that is valid UTF-8 goes out byte for byte; one that is not is
// made so, each byte of no character standing for one U+FFFD.
TEST(PigeonMessage, TextThatIsNoUtf8IsMadeSoHonestly) {
    const std::string fffd = "\xef\xbf\xbd";
    struct {
        std::string in, out;
    } cases[] = {
        {"Temperature: 45.2°C 厨房 \U0001F525", "Temperature: 45.2°C 厨房 \U0001F525"},
        {"caf\xe9 ok", "caf" + fffd + " ok"},            // Latin-1
        {"\xff\xfe", fffd + fffd},                       // never UTF-8
        {"\xc0\xaf", fffd + fffd},                       // an overlong '/'
        {"\xed\xa0\x80", fffd + fffd + fffd},            // a surrogate
        {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd}, // past U+10FFFF
        {"\xe5\x8e", fffd + fffd},                       // cut short at the end
        {"\xe5\x8eX", fffd + fffd + "X"},                // cut short before a character
    };
    // In the last row 0xe5 announces three bytes and 0x8e continues it, but 'X' does not. The two
    // bytes become one U+FFFD each and the 'X' is kept, not swallowed as part of the broken
    // character.
    for (const auto &c : cases) {
        EXPECT_EQ(utf8_repaired(c.in), c.out) << c.in;
        Mail mail{"cook@example.org", "x " + c.in, c.in, {"cook@example.org"}};
        std::string m = compose_message(mail, "orvex@kitchen", 0, "<1@kitchen>");
        std::string body = m.substr(m.find("\r\n\r\n") + 4);
        body.erase(std::remove(body.begin(), body.end(), '\r'), body.end());
        body.erase(std::remove(body.begin(), body.end(), '\n'), body.end());
        EXPECT_EQ(unbase64(body), c.out);
        // The CRLF in front ties the match to the start of a header line. The expected header is
        // built from the repaired text, so compose_message has to repair the subject before it
        // encodes it.
        EXPECT_NE(m.find("\r\n" + subject_header("x " + c.out)), std::string::npos)
            << "the subject is made valid too";
    }
}

// A node that ends its lines with CR LF gives a text that ends in CR: the
// mail a person reads has none there; one inside the text stays.
TEST(PigeonMessage, ACarriageReturnAtTheEndOfTheTextIsLeftOut) {
    struct {
        std::string in, out;
    } cases[] = {
        {"CO Concentration: 120.00 ppm\r", "CO Concentration: 120.00 ppm"},
        {"Kitchen danger\r\r", "Kitchen danger"},
        {"a\rb", "a\rb"},
        {"\r", ""},
    };
    // Every CR at the very end goes, so two in a row leave none and a text of one CR becomes
    // empty. A text that ends in CR LF is another case: its last byte is the line feed, and the
    // message test above expects such an ending to stay.
    for (const auto &c : cases) {
        Mail mail{"cook@example.org", "x", c.in, {"cook@example.org"}};
        std::string m = compose_message(mail, "orvex@kitchen", 0, "<1@kitchen>");
        std::string body = m.substr(m.find("\r\n\r\n") + 4);
        body.erase(std::remove(body.begin(), body.end(), '\r'), body.end());
        body.erase(std::remove(body.begin(), body.end(), '\n'), body.end());
        EXPECT_EQ(unbase64(body), c.out);
    }
}

TEST(PigeonMessage, ALongRecipientListIsFoldedAtItsCommas) {
    std::vector<std::string> list;
    for (int i = 0; i < 200; i++)
        list.push_back("cook" + std::to_string(i) + "@kitchen.example.org");
    std::string to = to_header(list);
    std::vector<std::string> lines = split_crlf(to);
    // A loose lower bound. Three of the shortest addresses, each 25 characters with a blank and a
    // comma, already take 81 columns, so at most two fit in 78 and the 200 need 100 lines or more.
    EXPECT_GT(lines.size(), 40u);
    std::string joined;
    for (size_t i = 0; i < lines.size(); i++) {
        EXPECT_LE(lines[i].size(), 78u) << lines[i];
        if (i > 0) {
            EXPECT_EQ(lines[i][0], ' ') << "a folded line starts with a blank";
            EXPECT_EQ(lines[i - 1].back(), ',') << "folded after a comma";
        }
        // Unfolding takes out the CRLF and nothing else: the blank that opens a folded line is
        // also the one that separates two addresses.
        joined += lines[i];
    }
    std::string want = "To:";
    for (size_t i = 0; i < list.size(); i++)
        want += " " + list[i] + (i + 1 < list.size() ? "," : "");
    EXPECT_EQ(joined, want) << "unfolded, the same list";
    // One address longer than a line: on a line of its own, never past 998.
    std::string longest = std::string(address_max - 12, 'a') + "@example.org";
    // "@example.org" is 12 characters, so `longest` is exactly address_max long and still
    // accepted; one character more is refused.
    ASSERT_EQ(address_problem(longest), "");
    EXPECT_NE(address_problem("x" + longest), "");
    // The long address stands in the middle, so the header has to fold both before and after it.
    for (const std::string &line : split_crlf(to_header({"a@b.c", longest, "d@e.f"})))
        EXPECT_LE(line.size(), 998u);
    EXPECT_EQ(to_header({"cook@example.org"}), "To: cook@example.org\r\n");
}

TEST(PigeonMessage, TheMessageIdDomainIsAHostName) {
    struct {
        const char *from, *host, *domain;
    } cases[] = {
        {"alerts@kitchen.example", "board", "kitchen.example"},
        {"alerts@kitchen.example", "board\nBcc: x@y", "kitchen.example"},
        {"alerts@[192.0.2.1]", "board-1.lan", "board-1.lan"}, // not a host name: the host's
        {"alerts@kit_chen", "board", "board"},
        {"alerts@kit_chen", "board\nBcc: x@y", "localhost"},
        {"alerts@kit_chen", "", "localhost"},
        {"alerts@kit_chen", "a..b", "localhost"},
    };
    // The sender's domain is taken if it is a host name, then the host, then "localhost". A bad
    // host does no harm while the sender's domain will do, as in the second row; an underscore, a
    // line break, an empty name or an empty label as in "a..b" rules a name out.
    for (const auto &c : cases)
        EXPECT_EQ(message_id_domain(c.from, c.host), c.domain) << c.from << " / " << c.host;
    std::string id = message_id("kitchen.example", 1766253851);
    // rfind with position 0 looks only at the start: the id opens with '<', the time in seconds
    // and a dot.
    EXPECT_EQ(id.rfind("<1766253851.", 0), 0u) << id;
    // 17 is the length of "@kitchen.example>". The part between the time and the '@' is left
    // unchecked.
    EXPECT_EQ(id.substr(id.size() - 17), "@kitchen.example>");
}

class PigeonDelivery : public testing::Test {
  protected:
    void SetUp() override { dir = make_temp_dir(); }
    void TearDown() override { remove_tree(dir); }
    // A sendmail stand-in: a shell script with `body` after a line that
    // records its arguments.
    std::string sendmail(const std::string &body) {
        std::string path = dir + "/sendmail";
        // printf repeats its format for each argument, so `args` has one argument a line and shows
        // where each begins and ends. The file is written anew at each run. The script's exit
        // status is that of the last command in `body`. A second call of sendmail() in a test
        // replaces the script of the first.
        write_file(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + dir + "/args\"\n" + body + "\n");
        chmod(path.c_str(), 0755);
        return path;
    }
    std::string dir;
};

TEST_F(PigeonDelivery, HandsTheMessageToSendmail) {
    std::string error;
    std::string message = "Subject: x\r\n\r\nbody\r\n";
    // cat ends only at the end of its input, so deliver has to close its end of the pipe before it
    // waits, or this would run into the time-out.
    EXPECT_EQ(deliver(sendmail("cat > \"" + dir + "/message\""), {"cook@example.org"}, message, 10,
                      error),
              PIGEON_SENT)
        << error;
    // -i keeps a line with a single dot from ending the message, and -- ends the options, so what
    // follows can only be read as an address.
    EXPECT_EQ(read_file(dir + "/args"), "-i\n--\ncook@example.org\n");
    // deliver passes the bytes on as they are, CRLF included. The change to local line ends is
    // seen only through pigeon_main, in SettingsAndExitStatus.
    EXPECT_EQ(read_file(dir + "/message"), message);
    // Each recipient of a list is an argument of its own.
    EXPECT_EQ(deliver(sendmail("cat >/dev/null"), {"a@b", "c@d"}, message, 10, error), PIGEON_SENT);
    EXPECT_EQ(read_file(dir + "/args"), "-i\n--\na@b\nc@d\n");
}

TEST_F(PigeonDelivery, Failures) {
    // A script that exits without reading leaves deliver writing to a pipe with no reader. The
    // default action of SIGPIPE would then end the whole test program instead of giving an error
    // to check.
    signal(SIGPIPE, SIG_IGN);
    const std::string big(1 << 20, 'x'); // more than a pipe holds
    struct {
        std::string body;
        std::string message;
        int timeout;
        int result;
        std::string error; // after the program's path
    } cases[] = {
        {"cat >/dev/null; exit 3", "m", 10, PIGEON_FAILED, " failed with exit status 3"},
        {"kill -9 $$", "m", 10, PIGEON_FAILED, " was killed by signal 9"},
        {"exit 0", big, 10, PIGEON_FAILED, " ended before it had read the whole message"},
        {"exec sleep 60", "m", 1, PIGEON_FAILED, " did not finish within 1 seconds and was killed"},
    };
    // The row with `exit 0` shows that a good exit status is not enough: the message must also
    // have been read in full. In the last row `exec` puts sleep in the shell's place, so there is
    // a single process to kill; the next test covers a child of the script.
    for (const auto &c : cases) {
        std::string error;
        std::string program = sendmail(c.body);
        EXPECT_EQ(deliver(program, {"a@b"}, c.message, c.timeout, error), c.result) << c.body;
        EXPECT_EQ(error, program + c.error);
    }
    if (under_emulation()) // qemu-user's posix_spawn succeeds for a missing program
        return;
    std::string error;
    // A program that cannot be started has a result of its own, apart from one that ran and
    // failed.
    EXPECT_EQ(deliver(dir + "/none", {"a@b"}, "m", 10, error), PIGEON_UNAVAILABLE);
    EXPECT_EQ(error, "cannot run " + dir + "/none: No such file or directory");
}

TEST_F(PigeonDelivery, ATimeOutAlsoEndsWhatSendmailStarted) {
    std::string error;
    // The sleep runs in the background, `$!` records its process id, and `wait` keeps the shell
    // alive until the time-out. Ending the shell alone would leave the sleep running.
    std::string program = sendmail("sleep 60 & echo $! > \"" + dir + "/child\"; wait");
    EXPECT_EQ(deliver(program, {"a@b"}, "m", 1, error), PIGEON_FAILED);
    // atoi gives 0 for an empty file, so the check below also catches a script that never wrote
    // the id.
    pid_t child = atoi(read_file(dir + "/child").c_str());
    ASSERT_GT(child, 0);
    // Killed: soon gone, or a zombie waiting for its new parent to reap it.
    std::string stat;
    // The sleep lasts 60 seconds and this wait ends after 30, so a child that was not killed is
    // still running at the deadline and cannot pass by ending on its own.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        stat = read_file("/proc/" + std::to_string(child) + "/stat");
        // The state follows the program name, which /proc puts in parentheses; Z is a zombie. An
        // empty read counts as a process that is gone.
        if (stat.empty() || stat.find(") Z ") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
}

TEST_F(PigeonDelivery, AFailedTransportIsAFailureEvenWithSigchldIgnored) {
    // Ignored SIGCHLD makes the kernel reap children itself, and a wait then
    // fails: that must never pass for a delivery.
    setenv("PIGEON_SENDMAIL", sendmail("cat >/dev/null; exit 1").c_str(), 1);
    struct sigaction ignore = {}, old;
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &old);
    const char *argv[] = {"pigeon", "-r", "cook@example.org", "-s", "S", "-t", "T"};
    testing::internal::CaptureStderr();
    int status = pigeon_main(7, argv);
    std::string err = testing::internal::GetCapturedStderr();
    // The disposition belongs to the whole process, so it is put back at once: later tests wait
    // for children of their own.
    sigaction(SIGCHLD, &old, nullptr);
    unsetenv("PIGEON_SENDMAIL");
    EXPECT_EQ(status, PIGEON_FAILED) << err;
}

TEST_F(PigeonDelivery, TheTransportsOutputGoesToStandardErrorOnly) {
    std::string error;
    // Both streams are captured, one inside the other, so the line must turn up on standard error
    // and nothing on standard output.
    std::string out = capture_stdout([&] {
        testing::internal::CaptureStderr();
        EXPECT_EQ(deliver(sendmail("cat >/dev/null; echo queued as 42"), {"a@b"}, "m", 10, error),
                  PIGEON_SENT)
            << error;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "queued as 42\n");
    });
    EXPECT_EQ(out, "") << "the caller's standard output (orvex's log) stays clean";
}

TEST_F(PigeonDelivery, SettingsAndExitStatus) {
    std::string program = sendmail("cat > \"" + dir + "/message\"");
    setenv("PIGEON_SENDMAIL", program.c_str(), 1);
    setenv("PIGEON_FROM", "alerts@kitchen.example", 1);
    const char *argv[] = {"pigeon", "-r", "cook@example.org", "-s", "S", "-t", "T"};
    EXPECT_EQ(pigeon_main(7, argv), 0);
    // Handed over with the local line ends.
    EXPECT_EQ(read_file(dir + "/message").substr(0, 29), "From: alerts@kitchen.example\n");
    EXPECT_EQ(read_file(dir + "/message").find('\r'), std::string::npos);

    // The sender goes into a header, where a line break would start another one. It has to pass
    // the same check as a recipient, and the message names the variable it came from.
    setenv("PIGEON_FROM", "alerts@kitchen.example\r\nBcc: x@y", 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(pigeon_main(7, argv), PIGEON_USAGE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "pigeon: PIGEON_FROM: the address 'alerts@kitchen.example\\x0d\\x0aBcc: x@y' holds a "
              "control character\n");
    // A bad sender left in place would make the next call end with PIGEON_USAGE before it ever
    // tried to run the program.
    unsetenv("PIGEON_FROM");

    if (!under_emulation()) { // qemu-user's posix_spawn succeeds for a missing program
        setenv("PIGEON_SENDMAIL", (dir + "/none").c_str(), 1);
        testing::internal::CaptureStderr();
        EXPECT_EQ(pigeon_main(7, argv), PIGEON_UNAVAILABLE);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "pigeon: cannot run " + dir + "/none: No such file or directory\n");
        unsetenv("PIGEON_SENDMAIL");
    }

    const char *bad[] = {"pigeon", "-r", "cook@example.org"};
    testing::internal::CaptureStderr();
    EXPECT_EQ(pigeon_main(3, bad), PIGEON_USAGE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "pigeon: -s SUBJECT is missing\nusage: pigeon -r ADDRESS -s SUBJECT -t TEXT\n");

    const char *help[] = {"pigeon", "-h"};
    std::string out = capture_stdout([&] { EXPECT_EQ(pigeon_main(2, help), 0); });
    // The first line alone is compared, 44 characters with its line feed. Help goes to standard
    // output with status 0, whereas the same line after a mistake goes to standard error.
    EXPECT_EQ(out.substr(0, 44), "usage: pigeon -r ADDRESS -s SUBJECT -t TEXT\n");
}

// A configuration pigeon cannot read: the file PIGEON_CONF names is the one
// meant, so nothing is sent; the guard's orvex.conf in the working
// directory, when another user's, leaves the mail to sendmail, said. Each
// row runs pigeon in a child as a user who may not read the file (root
// reads every file).
TEST_F(PigeonDelivery, AConfigurationThatCannotBeReadIsSaid) {
    // The child may run as another user, and the script it starts writes `args` and `message`
    // here.
    chmod(dir.c_str(), 0777);
    std::string program = sendmail("cat > \"" + dir + "/message\"");
    write_file(dir + "/closed.conf", "global {\n    MAIL = \"cook@example.org\";\n}\n");
    // With mode 0 even the owner is refused, so the row also works when the tests do not run as
    // root and the child keeps its user.
    chmod((dir + "/closed.conf").c_str(), 0);
    write_file(dir + "/plain.conf", "global {\n    MAIL = \"cook@example.org\";\n}\n");
    chmod((dir + "/plain.conf").c_str(), 0644);
    struct {
        const char *name;
        std::string conf;  // PIGEON_CONF ("": unset)
        std::string local; // what ./orvex.conf is: "" none, else a file above
        int status;
        std::string said; // on standard error
        bool sent;        // through sendmail
    } cases[] = {
        {"PIGEON_CONF names a missing file", dir + "/none.conf", "", PIGEON_CONFIG,
         "pigeon: PIGEON_CONF names " + dir +
             "/none.conf: No such file or directory; nothing is "
             "sent\n",
         false},
        {"PIGEON_CONF names a file that cannot be read", dir + "/closed.conf", "", PIGEON_CONFIG,
         "pigeon: PIGEON_CONF names " + dir + "/closed.conf: Permission denied; nothing is sent\n",
         false},
        {"PIGEON_CONF names a file without module mail", dir + "/plain.conf", "", 0, "", true},
        {"./orvex.conf cannot be read", "", "closed.conf", 0,
         "pigeon: orvex.conf: Permission denied: its module mail, if any, cannot be read; the "
         "mail goes to sendmail (delivery not confirmed)\n",
         true},
        {"no ./orvex.conf", "", "", 0, "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // What the row before left behind has to go: an old message would count as sent, and an
        // old link would be read as this row's orvex.conf.
        unlink((dir + "/message").c_str());
        unlink((dir + "/orvex.conf").c_str());
        if (!c.local.empty()) {
            // The link's target is relative and is looked up from the link's own directory, which
            // is where the files above were written.
            ASSERT_EQ(symlink(c.local.c_str(), (dir + "/orvex.conf").c_str()), 0);
        }
        // Opened before the fork, so the child needs no right to the file itself. O_CLOEXEC keeps
        // this descriptor out of the programs the child starts; the copy dup2 makes on standard
        // error does not have the flag and stays open for them.
        int err = open((dir + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(err, 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(err, STDERR_FILENO);
            if (chdir(dir.c_str()) != 0)
                _exit(120);
            // The order matters: once setuid has given up root, the groups can no longer be
            // changed. The exit codes 120 and 121 make a failed preparation show up as a wrong
            // status, not as a result of pigeon.
            if (geteuid() == 0 &&
                (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
                _exit(121);
            setenv("PIGEON_SENDMAIL", program.c_str(), 1);
            // The variable may come from the environment the tests were started in, so it is
            // removed, not just left alone.
            if (c.conf.empty())
                unsetenv("PIGEON_CONF");
            else
                setenv("PIGEON_CONF", c.conf.c_str(), 1);
            const char *argv[] = {"pigeon", "-r", "cook@example.org", "-s", "S", "-t", "T"};
            // _exit leaves without the exit handlers and without flushing buffers copied from the
            // parent, and the child never gets back into the test framework, where TearDown would
            // remove the directory under the parent.
            _exit(pigeon_main(7, argv));
        }
        close(err);
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        EXPECT_EQ(read_file(dir + "/err"), c.said);
        EXPECT_EQ(!read_file(dir + "/message").empty(), c.sent);
    }
}

} // namespace

TEST(ShownBytes, ControlBytesAlwaysAndHighBytesOnlyForAscii) {
    // The literal is split because a hex escape takes every hex digit that follows: "\xb0C" would
    // be read as one number.
    const std::string text = "CO\r\x1b[2J\x7f 30\xc2\xb0"
                             "C";
    // With false, bytes from 0x80 up pass through, so the degree sign stays readable; CR, escape
    // and 0x7f are written out in either mode, so they cannot act on a terminal.
    EXPECT_EQ(shown_bytes(text, false), "CO\\x0d\\x1b[2J\\x7f 30\xc2\xb0"
                                        "C");
    EXPECT_EQ(shown_bytes(text, true), "CO\\x0d\\x1b[2J\\x7f 30\\xc2\\xb0C");
    EXPECT_EQ(shown_bytes("cook@example.org", true), "cook@example.org");
}
