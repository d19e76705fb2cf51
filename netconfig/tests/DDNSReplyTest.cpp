// The dynamic-DNS replies read from their bytes, without a connection.

#include "DDNSReply.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

typedef std::vector<unsigned char> Bytes;

// Builds messages and parses them with one cipher. Members are initialised in the order they are
// declared, so key and iv must stay above cipher, which is constructed from them.
struct DDNSReplyParse : public ::testing::Test {
    unsigned char key[16] = "K3y-abc";
    unsigned char iv[8] = "Iv-1234";
    CBlowfishCipher cipher{key, iv};

    // A message: the header with the plain length, then the body as it is or
    // enciphered.
    Bytes Message(const char* command, const Bytes& body, bool encrypt, int lengthDelta = 0)
    {
        Bytes msg(8);
        // The length counts the plain message without its own 4 bytes, even when the body is
        // enciphered. A status with the text "taken" has a body of 4 + 5 + 1 = 10, so the field
        // says 14 while 24 bytes are sent. lengthDelta makes the field disagree with the body.
        CDDNSReply::PutU32(msg.data(), (uint32_t)(8 + body.size() - 4 + lengthDelta));
        // Three characters without a NUL, since the next byte is the flag.
        memcpy(msg.data() + 4, command, 3);
        msg[7] = encrypt ? 1 : 0;
        Bytes tail = body;
        if (encrypt) {
            tail.resize(body.size() + CBlowfishCipher::BLOCK);
            int n = cipher.Encrypt(Bytes(body).data(), (int)body.size(), tail.data());
            // A failed Encrypt returns a negative number, which as a vector size would be
            // enormous.
            tail.resize(n > 0 ? n : 0);
        }
        msg.insert(msg.end(), tail.begin(), tail.end());
        return msg;
    }
    static Bytes StatusBody(int32_t status, const std::string& text)
    {
        // Status, text and a closing NUL.
        Bytes b(4 + text.size() + 1, 0);
        CDDNSReply::PutU32(b.data(), (uint32_t)status);
        memcpy(b.data() + 4, text.data(), text.size());
        return b;
    }
    // Works on a copy of the message with one spare byte behind it. The size passed on leaves that
    // byte out.
    int Parse(Bytes msg, DDNSStatusReply* out, int32_t* status)
    {
        msg.push_back(0);
        return CDDNSReply::ParseStatus(cipher, msg.data(), (int)msg.size() - 1, out, status);
    }
};

} // namespace

TEST(DDNSReply, WireSizeFollowsTheLengthFieldWithinTheBound)
{
    // The plain size is length + 4, and a flagged body is rounded up to its padded size. So 251
    // flagged has 247 body bytes, 248 enciphered, 256 in all, just within the bound; 252 flagged
    // would need 264. A length below 4 cannot cover the header, and 0xFFFFFFFF + 4 would wrap
    // round to 3 in 32 bits.
    const struct {
        uint32_t length;
        int flag;
        int size;
    } cases[] = {
        {4, 0, 8},          // a header alone
        {20, 0, 24},
        {20, 1, 32},        // 16 body bytes: 24 of ciphertext with the padding
        {4, 1, 16},         // an empty body still has a block of padding
        {19, 1, 24},
        {252, 0, 256},
        {253, 0, -1},
        {251, 1, 256},
        {252, 1, -1},
        {3, 0, -1},
        {0, 1, -1},
        {0xFFFFFFFFu, 0, -1},
        {0x80000000u, 1, -1},
    };
    for (const auto& c : cases) {
        unsigned char h[8];
        CDDNSReply::PutU32(h, c.length);
        memcpy(h + 4, "002", 3);
        h[7] = (unsigned char)c.flag;
        EXPECT_EQ(CDDNSReply::WireSize(h), c.size) << c.length << " flag " << c.flag;
    }
}

TEST_F(DDNSReplyParse, StatusRepliesPlainAndEnciphered)
{
    // A null text means the text is not compared: 200 characters do not fit in the kept reply. Of
    // the last two cases, one spoils the only cipher block and so its padding, the other leaves 7
    // bytes, which is no whole block.
    const struct {
        Bytes msg;
        int rc;
        int32_t status;
        const char* text;
    } cases[] = {
        {Message("002", StatusBody(-11, "taken"), true), 0, -11, "taken"},
        {Message("002", StatusBody(3, "plain"), false), 0, 3, "plain"},
        {Message("002", StatusBody(-21, std::string(200, 'x')), false), 0, -21, nullptr},
        // Another command, too short for a status, a body that does not decipher.
        {Message("005", StatusBody(0, "x"), true), -1, 0, nullptr},
        {Message("002", Bytes{1, 0, 0}, false), -1, 0, nullptr},
        {Bytes{1, 2, 3}, -1, 0, nullptr},
        {[this] { Bytes m = Message("002", StatusBody(0, "x"), true); m.back() ^= 0x55; return m; }(), -1, 0, nullptr},
        {[this] { Bytes m = Message("002", StatusBody(0, "x"), true); m.pop_back(); return m; }(), -1, 0, nullptr},
    };
    for (const auto& c : cases) {
        DDNSStatusReply r;
        // Filled with non-zero bytes, so that the NUL ending the text must come from the parser.
        memset(&r, 0xAA, sizeof(r));
        int32_t status = 12345;
        ASSERT_EQ(Parse(c.msg, &r, &status), c.rc) << c.msg.size();
        if (c.rc != 0) {
            // A refused message must leave the caller's status as it was.
            EXPECT_EQ(status, 12345);
            continue;
        }
        EXPECT_EQ(status, c.status);
        if (c.text) {
            EXPECT_EQ(std::string(r.text), c.text);
        }
    }
}

TEST_F(DDNSReplyParse, AStatusReplyIsKeptToItsLengthAnd132Bytes)
{
    DDNSStatusReply r;
    int32_t status;
    // A long text is cut where the kept reply ends.
    ASSERT_EQ(Parse(Message("002", StatusBody(1, std::string(200, 'y')), false), &r, &status), 0);
    // The kept 132 bytes hold 8 of header, 4 of status and 120 of text. No NUL is left within
    // them, so the string is built with an explicit size.
    EXPECT_EQ(std::string(r.text, sizeof(r.text)), std::string(120, 'y'));
    // A length field shorter than the bytes that came: only its bytes are kept.
    ASSERT_EQ(Parse(Message("002", StatusBody(7, "abcdef"), false, -4), &r, &status), 0);
    EXPECT_EQ(status, 7);
    // The body has 4 + 6 + 1 = 11 bytes, so the true length is 15 and the field says 11. That
    // covers 15 bytes of message, 12 of them header and status, which leaves "abc".
    EXPECT_EQ(CDDNSReply::GetU32(r.header.length), 11u);
    // The same reply still held 120 y's from the parse above, so the bytes after "abc" must have
    // been cleared.
    EXPECT_EQ(std::string(r.text), "abc");
}

TEST_F(DDNSReplyParse, HelloRepliesCarryTheirToken)
{
    Bytes token(16, 0);
    memcpy(token.data(), "tok-0123456789a", 15);
    for (bool encrypt : {true, false}) {
        Bytes msg = Message("006", token, encrypt);
        msg.push_back(0);
        DDNSHelloReply h;
        ASSERT_EQ(CDDNSReply::ParseHello(cipher, msg.data(), (int)msg.size() - 1, &h), 0) << encrypt;
        EXPECT_EQ(std::string(h.token), "tok-0123456789a");
        // The size worked out from the header must match the bytes built: 32 enciphered, 24 plain.
        EXPECT_EQ(CDDNSReply::WireSize(msg.data()), (int)msg.size() - 1);
    }
    // One byte short of the 16-byte token field.
    Bytes shortHello = Message("006", Bytes(15, 'x'), false);
    DDNSHelloReply h;
    EXPECT_EQ(CDDNSReply::ParseHello(cipher, shortHello.data(), (int)shortHello.size(), &h), -1);
}
