// Registration with the SIP server: the readers of a registrar's challenge
// and Date, the digest answers, and the exchange in this process with a
// registrar on loopback.

#include "SDPManager.h"
#include "SIPChallenge.h"
#include "SIPDevice.h"
#include "SIPSession.h"
#include "SIPTestPeer.h"
#include "SIPVeltranoInterace.h"
#include "TestRoot.h"
#include "rtsp/MD5.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Returns the MD5 digest as hex text, so the digest steps below can be chained by joining strings
// with colons.
std::string Md5(const std::string& text)
{
    // 32 hex digits and the terminating zero; the return builds a string from it and so relies on
    // that zero.
    char hex[33];
    MD5HexOfData((const unsigned char*)text.data(), (unsigned)text.size(), hex);
    return hex;
}

// A parameter of an Authorization value ("" when absent), unquoted.
std::string Param(const std::string& value, const std::string& name)
{
    // The leading space keeps "nonce" from matching inside "cnonce", so a parameter is found only
    // when a space comes before its name.
    size_t at = value.find(" " + name + "=");
    if (at == std::string::npos) return "";
    // Steps over the space, the name and the equals sign, to the first character of the value.
    at += name.size() + 2;
    // An unquoted value ends at the next comma. With no comma left, find gives npos and substr
    // cuts the huge count at the end of the text.
    if (value[at] != '"') return value.substr(at, value.find(',', at) - at);
    std::string out;
    for (++at; at < value.size() && value[at] != '"'; ++at) {
        // A backslash is dropped and the character after it taken as it is, so an escaped quote
        // does not end the value: a\"b,c is read as a"b,c.
        if (value[at] == '\\') ++at;
        out += value[at];
    }
    return out;
}

// RFC 2617's response, computed apart from the device's code.
std::string ExpectedResponse(const std::string& realm, const std::string& nonce, const std::string& uri,
                             const std::string& nc = "", const std::string& cnonce = "")
{
    // User "cam", password "secret" and method REGISTER are fixed here, so they must match what
    // the tests pass to BuildAuthorization and what the fixture's device registers with.
    const std::string ha1 = Md5("cam:" + realm + ":secret"), ha2 = Md5("REGISTER:" + uri);
    // An empty nc selects the older form without qop, which hashes just the nonce between the two
    // halves.
    if (nc.empty()) return Md5(ha1 + ":" + nonce + ":" + ha2);
    return Md5(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2);
}

} // namespace

TEST(SIPChallenge, ReadsDigestAsRegistrarsSendIt)
{
    // Rows with result -1 leave the other columns empty, since nothing after the result is
    // compared for them. The accepted rows cover names in any case, spaces around the equals sign,
    // commas and escaped quotes inside quoted text, and unquoted values.
    struct {
        const char* value;
        int result;
        const char* realm;
        const char* nonce;
        const char* opaque;
        const char* algorithm;
        // True only when "auth" itself is offered: "auth,auth-int" gives true, "auth-int" alone
        // gives false.
        bool qop;
        bool stale;
    } cases[] = {
        {"Digest realm=\"example.org\", nonce=\"abc\", algorithm=MD5", 0, "example.org", "abc", "", "MD5", false, false},
        {"Digest realm=\"my camera realm\",nonce=\"dGhpcyBpcyBhIG5vbmNl==\"", 0, "my camera realm",
         "dGhpcyBpcyBhIG5vbmNl==", "", "", false, false},
        {"digest  REALM = \"r\" , Nonce=\"n\", qop=\"auth,auth-int\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"", 0,
         "r", "n", "5ccc069c403ebaf9f0171e9517f40e41", "", true, false},
        {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", 0, "r", "n", "", "", false, false},
        {"Digest realm=\"r\", nonce=\"n2\", stale=TRUE", 0, "r", "n2", "", "", false, true},
        {"Digest realm=\"a\\\"b,c\", nonce=\"n=1, x\"", 0, "a\"b,c", "n=1, x", "", "", false, false},
        {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256", 0, "r", "n", "", "SHA-256", false, false},
        {"Digest realm=r, nonce=tok", 0, "r", "tok", "", "", false, false},
        {"Digest realm=\"r\"", -1, "", "", "", "", false, false},
        {"Digest nonce=\"n\"", -1, "", "", "", "", false, false},
        {"Basic realm=\"r\"", -1, "", "", "", "", false, false},
        {"Digest realm=\"r\", nonce=\"unterminated", -1, "", "", "", "", false, false},
        {"Digest realm=\"r\" nonce", -1, "", "", "", "", false, false},
        {"", -1, "", "", "", "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        SIPChallenge challenge;
        ASSERT_EQ(ParseChallenge(c.value, &challenge), c.result);
        // After a failed parse the fields are not looked at, so the parser may leave them in any
        // state.
        if (c.result != 0) continue;
        EXPECT_EQ(challenge.realm, c.realm);
        EXPECT_EQ(challenge.nonce, c.nonce);
        EXPECT_EQ(challenge.opaque, c.opaque);
        EXPECT_EQ(challenge.algorithm, c.algorithm);
        EXPECT_EQ(challenge.qopAuth, c.qop);
        EXPECT_EQ(challenge.stale, c.stale);
    }
    // A missing header arrives as a null value; it must be refused before the output pointer is
    // touched, which is null here too.
    EXPECT_EQ(ParseChallenge(nullptr, nullptr), -1);
}

// The responses below come from Python's hashlib.
TEST(SIPChallenge, AnswersWithTheDigestOfRFC2617)
{
    // Checks the helper against a fixed digest first, because the qop case below has no fixed
    // answer and is judged by the helper alone.
    EXPECT_EQ(ExpectedResponse("example.org", "abc", "sip:127.0.0.1", "00000001", "0a4f113b"),
              "096416cb913c542c19f4694348f5f9d0");
    struct {
        const char* challenge;
        const char* response;   // null: qop, recomputed from nc and cnonce
    } cases[] = {
        {"Digest realm=\"example.org\", nonce=\"abc\", algorithm=MD5", "43e7a280cece3f681122181210e38aff"},
        {"Digest realm=\"my camera realm\", nonce=\"dGhpcyBpcyBhIG5vbmNl==\"", "e372be73164297d5af39ff40d1133744"},
        {"Digest realm=\"a\\\"b,c\", nonce=\"n=1, x\", opaque=\"op aque\"", "1e0fd6e47ce8d73093b002cb0a2d19c4"},
        {"Digest realm=\"example.org\", nonce=\"abc\", qop=\"auth\", opaque=\"o\"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.challenge);
        SIPChallenge challenge;
        ASSERT_EQ(ParseChallenge(c.challenge, &challenge), 0);
        std::vector<std::string> cnonces;
        // Two answers to the same challenge object: the count of uses is carried in it from one
        // call to the next, so a copy made between the calls would start from its own count.
        for (int round = 1; round <= 2; ++round) {
            std::string value;
            ASSERT_EQ(BuildAuthorization(&challenge, "cam", "secret", "REGISTER", "sip:127.0.0.1", &value), 0);
            // rfind from position 0 matches only at the start, so this is a test for the prefix.
            EXPECT_EQ(value.rfind("Digest username=\"cam\", ", 0), 0u) << value;
            EXPECT_EQ(Param(value, "realm"), challenge.realm);
            EXPECT_EQ(Param(value, "nonce"), challenge.nonce);
            EXPECT_EQ(Param(value, "uri"), "sip:127.0.0.1");
            // The answer names MD5 even where the challenge gave no algorithm, as in three of the
            // four rows.
            EXPECT_EQ(Param(value, "algorithm"), "MD5");
            EXPECT_EQ(Param(value, "opaque"), challenge.opaque);
            if (c.response) {
                EXPECT_EQ(Param(value, "response"), c.response);
                // A challenge without qop must get an answer without it, and the response then has
                // no count or client nonce, so both rounds give the same digest.
                EXPECT_EQ(Param(value, "qop"), "");
                continue;
            }
            const std::string nc = Param(value, "nc"), cnonce = Param(value, "cnonce");
            EXPECT_EQ(Param(value, "qop"), "auth");
            // The server tells a repeated use of a nonce from a replay by this count, so it must
            // rise by one with each answer and keep its eight digits.
            EXPECT_EQ(nc, round == 1 ? "00000001" : "00000002");
            EXPECT_EQ(cnonce.size(), 32u);
            cnonces.push_back(cnonce);
            EXPECT_EQ(Param(value, "response"), ExpectedResponse("example.org", "abc", "sip:127.0.0.1", nc, cnonce));
        }
        if (!c.response) {
            // Each answer needs a fresh client nonce, even under the same server nonce.
            EXPECT_NE(cnonces[0], cnonces[1]);
        }
    }
    // An unknown algorithm parses without error and is refused only when the answer is built. That
    // lets the caller tell a challenge it cannot read from one it cannot answer.
    SIPChallenge sha;
    ASSERT_EQ(ParseChallenge("Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256", &sha), 0);
    std::string value;
    EXPECT_FALSE(ChallengeAlgorithmKnown(sha));
    EXPECT_EQ(BuildAuthorization(&sha, "cam", "secret", "REGISTER", "sip:x", &value), -1);
}

TEST(SIPChallenge, ServerTimeOnlyFromAWholeDate)
{
    // The rows probe each field just past its range (month 0 and 13, day 32, hour 24, minute and
    // second 60) and the leap day, good in 2024 and refused in 2023. A fraction is accepted and
    // dropped, but a bare point, a zone letter or a one-digit month is not.
    struct {
        const char* date;
        const char* text;   // null: not forwarded
    } cases[] = {
        {"2012-05-07T13:04:09.123", "TST20120507130409"},
        {"2012-05-07T13:04:09", "TST20120507130409"},
        {"2024-02-29T23:59:59", "TST20240229235959"},
        {"2023-02-29T00:00:00", nullptr},
        {"2012-13-07T13:04:09", nullptr},
        {"2012-00-07T13:04:09", nullptr},
        {"2012-05-32T13:04:09", nullptr},
        {"2012-05-07T24:00:00", nullptr},
        {"2012-05-07T13:60:09", nullptr},
        {"2012-05-07T13:04:60", nullptr},
        {"2012-05-07T13:04", nullptr},
        {"2012-5-7T13:04:09", nullptr},
        {"2012-05-07 13:04:09", nullptr},
        {"2012-05-07T13:04:09.", nullptr},
        {"2012-05-07T13:04:09Z", nullptr},
        {"Mon, 07 May 2012 13:04:09 GMT", nullptr},
        {"", nullptr},
        {nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.date ? c.date : "(none)");
        // The longest result is "TST" and 14 digits, 17 characters and a terminating zero.
        char text[32] = "";
        ASSERT_EQ(FormatServerTime(c.date, text, sizeof(text)), c.text ? 0 : -1);
        if (c.text) {
            EXPECT_STREQ(text, c.text);
        }
    }
}

namespace {

// The stream service as far as the server's time goes.
class CTimeRecorder : public CSIPVeltranoInterace {
public:
    // Keeps a copy of the text, so the record stays valid after the caller's buffer is gone.
    int ForwardTimeSync(const char* text) override
    {
        m_vTimes.push_back(text);
        return 0;
    }
    std::vector<std::string> m_vTimes;
};

// Joins a device from the base fixture with a registrar socket on loopback, both driven by the
// same loop. A test takes a request with NextRegister or NewRegister, replies with Answer and
// reads the outcome from the status file. Nothing moves unless the loop runs, which the receiving
// and waiting helpers do.
class SIPRegistrationTest : public CSIPDeviceFixture {
protected:
    void SetUp() override
    {
        CSIPDeviceFixture::SetUp();
        // The manager is a process-wide singleton and holds a plain pointer to this fixture's
        // member, so TearDown must take it back before the recorder is destroyed.
        CSDPManager::GetInstance()->m_pInterface = &recorder;
    }
    void TearDown() override
    {
        // The base goes down first, while the recorder is still in place for anything that reports
        // a time during it.
        CSIPDeviceFixture::TearDown();
        CSDPManager::GetInstance()->m_pInterface = nullptr;
    }
    std::string Status() { return root.ReadFile("/tmp/SIP_Register_Status"); }
    // The next REGISTER the registrar receives, past copies of the one
    // returned before (sent again before the device took its answer).
    std::string NextRegister()
    {
        std::string got;
        // A timeout gives an empty string, which ends the loop even when m_strLast is empty too;
        // the check below then fails and shows that nothing came.
        while ((got = registrar.Receive(loop)) == m_strLast && !got.empty()) {
        }
        EXPECT_EQ(got.rfind("REGISTER sip:127.0.0.1 SIP/2.0\r\n", 0), 0u) << got;
        m_strLast = got;
        return got;
    }
    // A new REGISTER already received, "" for none; copies skipped.
    std::string NewRegister()
    {
        // A wait of 0 takes only what has already arrived, so this can be polled from inside a
        // clock jump without using up time.
        std::string got;
        while ((got = registrar.Receive(loop, 0)) == m_strLast && !got.empty()) {
        }
        // With nothing received the last request is kept, so later copies of it are still
        // recognised.
        if (!got.empty()) m_strLast = got;
        return got;
    }
    // The clock moved on until a new REGISTER comes: it must come that
    // many seconds after the event at `since` (on the device's clock), at
    // the earliest exactly then.
    bool RegisterComesAfter(CClockAhead& clock, double since, int seconds, std::string* request)
    {
        // The condition also stores the request it finds, so *request is empty when none came in
        // time.
        const bool came = clock.JumpUntil(loop, seconds + 5, [&] { return !(*request = NewRegister()).empty(); });
        const double span = CClockAhead::Seconds() - since;
        EXPECT_TRUE(came) << "none within " << seconds + 5 << " s";
        // The millisecond allows for rounding in the clock readings. For 30 s, a span from 29.999
        // up to but not including 33 passes.
        EXPECT_GE(span, seconds - 0.001);
        EXPECT_LT(span, seconds + 3);
        // The expectations above do not stop the test by themselves, so callers assert on this
        // result before they use the request.
        return came;
    }
    void Answer(const std::string& request, const std::string& status, const std::string& extra = "")
    {
        // Sent from the registrar's own socket, because the device drops answers from other
        // addresses.
        registrar.SendTo(CSIPDevice::GetLocalPort(false), Reply(request, status, extra));
    }
    bool StatusBecomes(const std::string& text)
    {
        // Runs the loop for up to 5 s of waiting and reads the file again at each check; false
        // when the text never appears.
        return loop.RunUntil([&] { return Status() == text; }, 5000);
    }

    CPeer registrar{"127.0.0.1", SOCK_DGRAM};
    CTimeRecorder recorder;
    // The last request handed out, by which both readers tell a retransmission from a new
    // REGISTER: a copy is identical, a new one has at least another CSeq.
    std::string m_strLast;
};

} // namespace

// 401 then 200, a re-registration answering a changed nonce, the server's
// time, and an unregistration: all on one dialog with a rising CSeq.
TEST_F(SIPRegistrationTest, OneLastingRegistrationAnswersEachChallenge)
{
    ASSERT_EQ(device->Register("127.0.0.1", registrar.Port(), 600), 0);
    // The status is written by the call itself, before any answer.
    EXPECT_EQ(Status(), "Connecting to SIP Server");
    const std::string first = NextRegister();
    // No challenge is known yet, so the first request goes without credentials.
    EXPECT_EQ(Header(first, "Authorization"), "");
    EXPECT_EQ(Header(first, "Expires"), "600");
    // Kept for comparison: the Call-ID and the From tag mark the dialog and must stay the same
    // through every later REGISTER.
    const std::string callID = Header(first, "Call-ID"), from = Header(first, "From");
    EXPECT_NE(from.find(";tag="), std::string::npos);
    Answer(first, "401 Unauthorized",
           "WWW-Authenticate: Digest realm=\"cam realm\", nonce=\"bm9uY2Ux==\", qop=\"auth\", opaque=\"xyz\"\r\n");

    const std::string second = NextRegister();
    EXPECT_EQ(Header(second, "Call-ID"), callID);
    EXPECT_EQ(Header(second, "From"), from);
    EXPECT_EQ(Header(second, "CSeq"), "2 REGISTER");
    // The repeated request is a new transaction, so its Via must carry a different branch although
    // the dialog is the same.
    EXPECT_NE(Header(second, "Via"), Header(first, "Via"));
    std::string auth = Header(second, "Authorization");
    EXPECT_EQ(Param(auth, "realm"), "cam realm");
    EXPECT_EQ(Param(auth, "nonce"), "bm9uY2Ux==");
    EXPECT_EQ(Param(auth, "opaque"), "xyz");
    // The count and client nonce are the device's choice, so the expected digest is worked out
    // from the ones it sent.
    EXPECT_EQ(Param(auth, "response"), ExpectedResponse("cam realm", "bm9uY2Ux==", "sip:127.0.0.1",
                                                        Param(auth, "nc"), Param(auth, "cnonce")));
    Answer(second, "200 OK", "Date: 2012-05-07T13:04:09.123\r\nExpires: 600\r\n");
    ASSERT_TRUE(StatusBecomes("OK"));
    // Asserted, not just expected, because the next line reads the first element.
    ASSERT_EQ(recorder.m_vTimes.size(), 1u);
    EXPECT_EQ(recorder.m_vTimes[0], "TST20120507130409");

    // The re-registration answers the current challenge; the server has
    // retired that nonce and sends a new one, which is answered.
    ASSERT_EQ(device->Reregister("127.0.0.1", registrar.Port(), 300), 0);
    const std::string third = NextRegister();
    EXPECT_EQ(Header(third, "Call-ID"), callID);
    EXPECT_EQ(Header(third, "CSeq"), "3 REGISTER");
    EXPECT_EQ(Header(third, "Expires"), "300");
    auth = Header(third, "Authorization");
    // The nonce is the one already used for the second REGISTER, so this is its second use.
    EXPECT_EQ(Param(auth, "nc"), "00000002");
    Answer(third, "401 Unauthorized", "WWW-Authenticate: Digest realm=\"cam realm\", nonce=\"second\"\r\n");
    const std::string fourth = NextRegister();
    EXPECT_EQ(Header(fourth, "CSeq"), "4 REGISTER");
    auth = Header(fourth, "Authorization");
    // The new challenge offers no qop, so nothing of the earlier one may linger in the answer.
    EXPECT_EQ(Param(auth, "qop"), "");
    EXPECT_EQ(Param(auth, "response"), ExpectedResponse("cam realm", "second", "sip:127.0.0.1"));
    // No Date: nothing forwarded.
    Answer(fourth, "200 OK");
    ASSERT_TRUE(StatusBecomes("OK"));
    EXPECT_EQ(recorder.m_vTimes.size(), 1u);

    ASSERT_EQ(device->Unregister("127.0.0.1", registrar.Port()), 0);
    const std::string last = NextRegister();
    // An expiry of zero is how SIP removes a registration.
    EXPECT_EQ(Header(last, "Expires"), "0");
    EXPECT_EQ(Header(last, "CSeq"), "5 REGISTER");
    // The nonce that last worked is used at once, which spares a round of 401.
    EXPECT_EQ(Param(Header(last, "Authorization"), "nonce"), "second");
    Answer(last, "200 OK");
    EXPECT_TRUE(StatusBecomes("UNREGISTERED"));
}

// How the registration ends when the server does not accept it.
TEST_F(SIPRegistrationTest, RefusalsEndInUnauthorized)
{
    struct {
        const char* name;
        // Each entry is a status line, optionally followed by a CRLF and one header, which the
        // loop below splits apart.
        std::vector<std::string> replies;   // in turn to each REGISTER
        const char* status;
        int registers;                       // REGISTERs the device sends
    } cases[] = {
        {"forbidden", {"403 Forbidden"}, "UNAUTHORIZED", 1},
        {"wrong password",
         {"401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"a\"",
          "401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"b\""},
         "UNAUTHORIZED", 2},
        {"stale nonce answered again",
         {"401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"a\"",
          "401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"b\", stale=true", "200 OK"},
         "OK", 3},
        {"unknown algorithm",
         {"401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"a\", algorithm=SHA-512-256"},
         "UNAUTHORIZED", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A server per row has its own port, so packets from one row cannot be taken for
        // another's.
        CPeer server("127.0.0.1", SOCK_DGRAM);
        // A new server port begins a new dialog.
        ASSERT_EQ(device->Register("127.0.0.1", server.Port(), 3600), 0);
        int sent = 0;
        std::string request;
        for (const std::string& reply : c.replies) {
            // Past copies of the one before, sent before its answer was taken.
            const std::string previous = request;
            // For the first reply the previous request is empty, so the loop stops at the first
            // packet; on a timeout it stops as well and the assertion fails.
            while ((request = server.Receive(loop)) == previous && !request.empty()) {
            }
            ASSERT_EQ(request.rfind("REGISTER ", 0), 0u) << request;
            ++sent;
            // "401 Unauthorized" and its header split at position 16, and the header starts at 18.
            // "403 Forbidden" has no CRLF, so the whole text is the status and no header is added.
            const size_t split = reply.find("\r\n");
            server.SendTo(CSIPDevice::GetLocalPort(false),
                          Reply(request, reply.substr(0, split),
                                split == std::string::npos ? "" : reply.substr(split + 2) + "\r\n"));
        }
        EXPECT_TRUE(StatusBecomes(c.status)) << Status();
        // Copies may have been sent before the last answer was taken, so they are drained first,
        // and each must equal the last request.
        for (std::string again; !(again = server.Receive(loop, 0)).empty();) EXPECT_EQ(again, request);
        // This silence shows that no further REGISTER follows at once. It is well under the 4 s
        // after which a first failure is tried again.
        EXPECT_EQ(server.Receive(loop, 300), "");
        EXPECT_EQ(sent, c.registers);
    }
}

// An answer to an earlier REGISTER, or from another address, changes nothing.
TEST_F(SIPRegistrationTest, OnlyTheAnswerToTheLastRegisterCounts)
{
    ASSERT_EQ(device->Register("127.0.0.1", registrar.Port(), 3600), 0);
    const std::string first = NextRegister();
    // Sent while the first is still unanswered, so the 403 to the first arrives late and must not
    // count.
    ASSERT_EQ(device->Reregister("127.0.0.1", registrar.Port(), 3600), 0);
    const std::string second = NextRegister();
    Answer(first, "403 Forbidden");
    // It answers the current request correctly in every other way, so only its source address can
    // rule it out.
    CPeer stranger("127.0.0.2", SOCK_DGRAM);
    stranger.SendTo(CSIPDevice::GetLocalPort(false), Reply(second, "403 Forbidden", ""));
    // An answer that changes nothing gives no event to wait for, so the loop just runs long enough
    // to take both packets.
    loop.RunFor(300);
    EXPECT_EQ(Status(), "Connecting to SIP Server");
    // The device is still waiting, and the right answer is accepted after the two ignored ones.
    Answer(second, "200 OK", "Contact: <sip:cam@127.0.0.1>;expires=120\r\n");
    EXPECT_TRUE(StatusBecomes("OK"));
}

// Over UDP an unanswered REGISTER goes again, unchanged, at 0.5 s and then
// doubling; its final answer stops it.
TEST_F(SIPRegistrationTest, AnUnansweredRegisterIsSentAgainUntilAnswered)
{
    ASSERT_EQ(device->Register("127.0.0.1", registrar.Port(), 3600), 0);
    const std::string first = NextRegister();
    // Compared whole, so the branch and CSeq must be the same too; otherwise the server would take
    // the copy for a new request.
    EXPECT_EQ(registrar.Receive(loop), first);
    Answer(first, "100 Trying");
    // A provisional answer does not end the transaction, so another copy must still come.
    EXPECT_EQ(registrar.Receive(loop), first);
    Answer(first, "200 OK");
    ASSERT_TRUE(StatusBecomes("OK"));
    // Copies that left before the device took the 200, then none.
    for (std::string again; !(again = registrar.Receive(loop, 0)).empty();) EXPECT_EQ(again, first);
    // The gaps run 0.5 s, 1 s, 2 s, so after two copies the next would fall due well within these
    // 5 s.
    EXPECT_EQ(registrar.Receive(loop, 5000), "");
}

// A failed refresh (no answer, an error) is tried again 4 s later, then
// 8, 16 and so on up to the refresh interval, until the server grants it;
// a grant is refreshed halfway through. Each span is read on the device's
// clock from the event it follows.
TEST_F(SIPRegistrationTest, AFailedRefreshIsTriedAgainSoon)
{
    CSIPLogLines logs;
    CClockAhead clock;
    ASSERT_EQ(device->Register("127.0.0.1", registrar.Port(), 60), 0);
    std::string request = NextRegister();
    // Read just before the answer goes out, so the measured span cannot come out shorter than the
    // device's own delay.
    double since = CClockAhead::Seconds();
    Answer(request, "200 OK", "Expires: 60\r\n");
    ASSERT_TRUE(StatusBecomes("OK"));
    ASSERT_TRUE(RegisterComesAfter(clock, since, 30, &request));
    const std::string refresh = request;
    // Dropped: the REGISTER goes again, unchanged, until the transaction gives up.
    const char kGaveUp[] = "SIP server did not answer the registration";
    // The condition drains the socket on each check, so every copy sent while the clock is moved
    // on is compared with the refresh.
    ASSERT_TRUE(clock.JumpUntil(loop, 40, [&] {
        for (std::string again; !(again = registrar.Receive(loop, 0)).empty();) EXPECT_EQ(again, refresh);
        return logs.Count(kGaveUp) > 0;
    }));
    EXPECT_EQ(logs.Count(kGaveUp), 1);
    // The delay runs from the moment the device gave up, so the time of the log line is used, not
    // the time the test noticed it.
    since = logs.At(kGaveUp);
    // Then tried again at growing intervals, each error answered counting.
    int cseq = atoi(Header(refresh, "CSeq").c_str());
    // The lost refresh is the first failure, so 4 s follows it. Doubling would give 32 s after 16,
    // but a 60 s grant is refreshed after 30 s and that caps the wait.
    for (int wait : {4, 8, 16, 30, 30}) {
        SCOPED_TRACE(wait);
        ASSERT_TRUE(RegisterComesAfter(clock, since, wait, &request));
        // Each try is a new request and raises the CSeq by exactly one, whereas copies of the lost
        // refresh kept theirs.
        EXPECT_EQ(Header(request, "CSeq"), std::to_string(++cseq) + " REGISTER");
        since = CClockAhead::Seconds();
        // Two different server errors, to show that the count of failures goes on across them.
        Answer(request, wait < 16 ? "500 Server Internal Error" : "503 Service Unavailable");
        EXPECT_TRUE(StatusBecomes("UNAUTHORIZED"));
    }
    ASSERT_TRUE(RegisterComesAfter(clock, since, 30, &request));
    since = CClockAhead::Seconds();
    Answer(request, "200 OK", "Expires: 60\r\n");
    ASSERT_TRUE(StatusBecomes("OK"));
    ASSERT_TRUE(RegisterComesAfter(clock, since, 30, &request));
    // The loop leaves cseq at the number of its last try; the granted REGISTER took the next one
    // and this refresh the one after.
    EXPECT_EQ(Header(request, "CSeq"), std::to_string(cseq + 2) + " REGISTER");
}

// A 401 whose challenge cannot be read is logged, said in the status file
// and tried again later; a readable one is then answered.
TEST_F(SIPRegistrationTest, AnUnreadableChallengeIsToldAndTriedAgain)
{
    CSIPLogLines logs;
    CClockAhead clock;
    ASSERT_EQ(device->Register("127.0.0.1", registrar.Port(), 3600), 0);
    std::string request = NextRegister();
    // No challenge at all, a Digest without a realm, and a scheme other than Digest.
    const char* unreadable[] = {"", "WWW-Authenticate: Digest nonce=\"n\"\r\n",
                                "WWW-Authenticate: Basic realm=\"r\"\r\n"};
    int wait = 4;
    for (const char* challenge : unreadable) {
        SCOPED_TRACE(challenge);
        const double since = CClockAhead::Seconds();
        Answer(request, "401 Unauthorized", challenge);
        EXPECT_TRUE(StatusBecomes("UNAUTHORIZED"));
        ASSERT_TRUE(RegisterComesAfter(clock, since, wait, &request));
        // Each unreadable challenge counts as one more failure, so the waits are 4, 8 and 16 s.
        wait *= 2;
        // With nothing readable to answer, the new try must again go without credentials.
        EXPECT_EQ(Header(request, "Authorization"), "");
    }
    EXPECT_EQ(logs.Count("SIP server's 401 to the registration: its challenge cannot be read"), 3);
    Answer(request, "401 Unauthorized", "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n");
    // The clock is not moved on here: a readable challenge is answered at once, not after the
    // retry delay.
    const std::string answered = NextRegister();
    EXPECT_EQ(Param(Header(answered, "Authorization"), "realm"), "r");
    Answer(answered, "200 OK");
    EXPECT_TRUE(StatusBecomes("OK"));
}

// The device's one refresh schedule: within 900 s, and always before the
// grant lapses.
TEST(SIPRefresh, ARegistrationIsRefreshedBeforeItLapses)
{
    // The rows fit one rule: 32 s before the grant ends, but no sooner than half of it and no
    // later than 900 s. So 600 gives 568, 65 gives 33, 60 gives its half of 30, and 1800 is held
    // to 900.
    struct Case {
        int granted, refresh;
    } cases[] = {{3600, 900}, {1800, 900}, {900, 868}, {600, 568}, {65, 33}, {64, 32}, {60, 30},
                 {3, 2},      {1, 1},      {86400, 900}};
    for (const Case& c : cases) {
        const int refresh = CSIPDevice::RefreshDelaySeconds(c.granted);
        EXPECT_EQ(refresh, c.refresh) << c.granted;
        // A grant of 1 s is left out, since no whole second lies between zero and its end.
        if (c.granted > 1) {
            EXPECT_LT(refresh, c.granted) << c.granted;
        }
        // Tries after failures never wait longer than the refresh would.
        for (int failures = 1; failures < 12; ++failures) {
            // Holds for short grants too: with 3 s granted, even the first retry must come within
            // 2 s, not after the usual 4.
            EXPECT_LE(CSIPDevice::RetryDelaySeconds(failures, c.granted), refresh) << c.granted;
        }
    }
    EXPECT_EQ(CSIPDevice::RetryDelaySeconds(1, 3600), 4);
    EXPECT_EQ(CSIPDevice::RetryDelaySeconds(3, 3600), 16);
    // Eight doublings of 4 s would be 1024 s, so the ninth failure meets the limit of 900.
    EXPECT_EQ(CSIPDevice::RetryDelaySeconds(9, 3600), 900);
}
