// The dynamic-DNS client against the test service on port 9002, inside a
// network namespace of the test's own; bodies are checked with the openssl
// program's Blowfish-CBC.

#include "BlowfishCipher.h"
#include "DDNSClient.h"
#include "OpenSSLTool.h"
#include "TestDDNSServer.h"
#include "TestNamespace.h"
#include "TestRoot.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace {

// The key and IV are 7 characters each, short of the 16 and 8 bytes that Blowfish gets here. The
// rest is zero bytes on both sides: zeroed arrays for the cipher, padding in OpenSSLBlowfish.
const char kKey[] = "K3y-abc";
const char kIV[] = "Iv-1234";

DDNSService LoopbackService()
{
    DDNSService s;
    s.host = "127.0.0.1";
    s.domain = ".cams.example";
    s.key = kKey;
    s.iv = kIV;
    return s;
}

// Reads a fixed-width text field: it ends at the first NUL, after max bytes or at the end of the
// message, whichever comes first. An offset past the end gives an empty string, so a short message
// fails the comparison instead of being read beyond its bytes.
std::string Text(const std::vector<unsigned char>& msg, size_t offset, size_t max)
{
    if (offset >= msg.size()) return std::string();
    const char* p = (const char*)msg.data() + offset;
    return std::string(p, strnlen(p, std::min(max, msg.size() - offset)));
}

// Little-endian on any host, since the bytes are joined from the highest offset down: A0 00 00 00
// gives 160. The four bytes must exist; unlike Text, this does not check the length.
uint32_t U32(const std::vector<unsigned char>& msg, size_t offset)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | msg[offset + i];
    return v;
}

void LoopbackUp()
{
    ASSERT_EQ(system("ip link set lo up"), 0);
}

} // namespace

TEST(Blowfish, AgreesWithOpenSSLBothWays)
{
    CTestRoot root;
    unsigned char key[16] = {0}, iv[8] = {0};
    memcpy(key, kKey, 7);
    memcpy(iv, kIV, 7);
    CBlowfishCipher cipher(key, iv);
    // Lengths on both sides of the 8-byte block, then the real body sizes: 116 for an update (124
    // less the 8-byte header) and 156 for a registration (164 less 8).
    for (size_t len : {1u, 7u, 8u, 9u, 116u, 156u}) {
        std::vector<unsigned char> plain(len);
        for (size_t i = 0; i < len; ++i) plain[i] = (unsigned char)(i * 37 + len);
        std::vector<unsigned char> ours(len + 8);
        int n = cipher.Encrypt(plain.data(), (int)len, ours.data());
        // Padding adds 1 to 8 bytes, so a full block still grows: 7 gives 8, 8 gives 16, 156 gives
        // 160.
        ASSERT_EQ(n, (int)((len / 8 + 1) * 8)) << len;
        ours.resize(n);
        EXPECT_EQ(OpenSSLBlowfish(false, kKey, kIV, ours), plain) << len;

        std::vector<unsigned char> theirs = OpenSSLBlowfish(true, kKey, kIV, plain);
        // With a fixed key and IV, CBC has just one right ciphertext, so the two results can be
        // compared byte for byte.
        ASSERT_EQ(theirs, ours) << len;
        std::vector<unsigned char> back(theirs.size() + 1);
        ASSERT_EQ(cipher.Decrypt(theirs.data(), (int)theirs.size(), back.data()), (int)len);
        EXPECT_EQ(0, memcmp(back.data(), plain.data(), len));
        // The byte after the text must be zero, not a left-over padding byte: for 7 bytes of text
        // the padding is a single 1 at this very place.
        EXPECT_EQ(back[len], 0);
    }
    unsigned char junk[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(cipher.Encrypt(junk, 0, nullptr), -1);
    EXPECT_EQ(cipher.Decrypt(junk, 8, nullptr), -1);   // bad padding
}

TEST(DDNSClient, RegistrationRequestAndAnsweredStatus)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    CTestRoot root;
    LoopbackUp();
    CTestDDNSServer server(kKey, kIV);
    ASSERT_EQ(server.Start(), 0);
    server.SetToken("tok-abcdefghijkXYZ");   // longer than the 15 characters sent
    // The one reply listed here answers the registration; the hello before it is answered with the
    // token. The last member tells whether the reply is enciphered.
    server.SetReplies({{-11, "already-taken", true}});

    CDDNSClient client(LoopbackService());
    client.SetIdentity("00:11:22:aa:bb:cc", "front-door", "2.4.1", "ORV-IPC2", 1);
    client.SetWebPort(8080);
    EXPECT_EQ(client.Register(), -11);
    server.Stop();

    std::vector<CTestDDNSServer::Request> reqs = server.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The hello goes out as its 8 bytes although it is flagged as enciphered.
    EXPECT_EQ(reqs[0].command, "006");
    EXPECT_EQ(reqs[0].wireSize, 8u);
    // The length field does not count its own 4 bytes, so a header alone of 8 bytes says 4.
    EXPECT_EQ(U32(reqs[0].plain, 0), 4u);
    EXPECT_EQ(reqs[0].flag, 1);

    const std::vector<unsigned char>& r = reqs[1].plain;
    EXPECT_EQ(reqs[1].command, "003");
    EXPECT_EQ(reqs[1].flag, 1);
    ASSERT_EQ(r.size(), 164u) << "openssl could not decipher the body";
    // The 156 body bytes are padded to 160 on the wire, after a header that stays in the clear.
    EXPECT_EQ(reqs[1].wireSize, 8u + 160u);
    // This 160 is the plain size, 164 less the field's own 4 bytes. It equals the ciphertext size
    // only by coincidence.
    EXPECT_EQ(U32(r, 0), 160u);
    // The field has 16 bytes, and the 18-character token is cut to 15 so that a NUL still fits.
    EXPECT_EQ(Text(r, 8, 16), "tok-abcdefghijk");
    EXPECT_EQ(Text(r, 24, 20), "00:11:22:aa:bb:cc");
    EXPECT_EQ(Text(r, 44, 40), "front-door.cams.example");
    EXPECT_EQ(Text(r, 84, 32), "2.4.1");
    EXPECT_EQ(Text(r, 116, 12), "ORV-IPC2");
    EXPECT_EQ(U32(r, 128), 8080u);
    EXPECT_EQ(r[132], 1);
    // Bytes 133 to 163 carry nothing and must go out as zeros, not as whatever the memory held.
    for (size_t i = 133; i < r.size(); ++i) EXPECT_EQ(r[i], 0) << i;

    EXPECT_EQ(std::string(client.LastReply().text), "already-taken");
}

TEST(DDNSClient, AReplyInSegmentsIsReadToItsLength)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    CTestRoot root;
    LoopbackUp();
    CTestDDNSServer server(kKey, kIV);
    ASSERT_EQ(server.Start(), 0);
    // The header first, the body 100 ms later: hello and registration alike.
    server.SetSplitMs(100);
    server.SetReplies({{0, "registered", true}, {-12, "plain", false}});

    CDDNSClient client(LoopbackService());
    client.SetIdentity("00:11:22:aa:bb:cc", "front-door", "2.4.1", "ORV-IPC2", 1);
    EXPECT_EQ(client.Register(), 0);
    EXPECT_EQ(std::string(client.LastReply().text), "registered");
    EXPECT_EQ(client.Update(), CDDNSClient::STATUS_REFUSED_12);
    EXPECT_EQ(std::string(client.LastReply().text), "plain");
    server.Stop();
    std::vector<CTestDDNSServer::Request> reqs = server.Requests();
    // Register and Update each send a hello of their own first, which makes four requests for the
    // two replies listed.
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(Text(reqs[1].plain, 8, 16), "tok-0123456789a");
}

TEST(DDNSClient, FollowUpsAreBoundedAndCarryTheReplyText)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    CTestRoot root;
    LoopbackUp();
    CTestDDNSServer server(kKey, kIV);
    ASSERT_EQ(server.Start(), 0);
    // Register first for the token the follow-ups carry, then an update whose
    // status asks for far more follow-ups than any client should send. A plain
    // (unflagged) reply is taken as it is. Each follow-up carries the text of
    // the reply before it.
    std::vector<CTestDDNSServer::Reply> replies = {{0, "", true}, {100000, "step-0", false}};
    for (int k = 1; k <= CDDNSClient::MAX_FOLLOWUPS; ++k) replies.push_back({0, "step-" + std::to_string(k), true});
    server.SetReplies(replies);

    CDDNSClient client(LoopbackService());
    client.SetIdentity("00:11:22:aa:bb:cc", "cam", "1.0", "M", 1);
    EXPECT_EQ(client.Register(), 0);
    // The result is 0 although the update itself was answered with 100000.
    EXPECT_EQ(client.UpdateWithFollowUps(), 0);
    server.Stop();

    std::vector<CTestDDNSServer::Request> reqs = server.Requests();
    // The first four are hello, registration, hello and update. The follow-ups come after them
    // without further hellos.
    ASSERT_EQ(reqs.size(), 4u + CDDNSClient::MAX_FOLLOWUPS);
    const std::vector<unsigned char>& update = reqs[3].plain;
    EXPECT_EQ(reqs[3].command, "001");
    ASSERT_EQ(update.size(), 124u);
    EXPECT_EQ(Text(update, 8, 16), "tok-0123456789a");
    EXPECT_EQ(Text(update, 24, 20), "00:11:22:aa:bb:cc");
    EXPECT_EQ(Text(update, 44, 32), "1.0");
    EXPECT_EQ(Text(update, 76, 12), "M");
    // No SetWebPort call was made here, so the port is the client's default.
    EXPECT_EQ(U32(update, 88), 80u);
    EXPECT_EQ(update[92], 1);
    for (size_t i = 4; i < reqs.size(); ++i) {
        EXPECT_EQ(reqs[i].command, "004");
        ASSERT_EQ(reqs[i].plain.size(), 84u);
        EXPECT_EQ(Text(reqs[i].plain, 8, 16), "tok-0123456789a");
        // Request 4 is the first follow-up and carries step-0, the text of the update's reply;
        // request 5 carries step-1, and so on.
        EXPECT_EQ(Text(reqs[i].plain, 44, 40), "step-" + std::to_string(i - 4));
    }
}

TEST(DDNSClient, WrongOrMissingAnswersFail)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    CTestRoot root;
    LoopbackUp();
    {
        // No service listening.
        CDDNSClient client(LoopbackService());
        EXPECT_EQ(client.Update(), -1);
    }
    CTestDDNSServer server(kKey, kIV);
    ASSERT_EQ(server.Start(), 0);
    // The answers now come under a command the client did not ask for, and it must fail rather
    // than take their contents.
    server.SetReplyCommand("005");
    CDDNSClient client(LoopbackService());
    EXPECT_EQ(client.Update(), -1);

    // A service that accepts and never answers cannot hold the client: the
    // owner's abort ends the wait at once.
    server.SetSilent(true);
    // The 300 ms give Register time to be waiting for its reply when the abort comes from the
    // other thread.
    std::thread aborter([&client] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        client.Abort();
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Register(), -1);
    // The thread holds a reference to the client and must end before the test does; destroying a
    // thread that was not joined would also terminate the program.
    aborter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(DDNSClient, SilentServiceWaitIsBounded)
{
    ORVIX_RUN_IN_NAMESPACE("-n");
    CTestRoot root;
    LoopbackUp();
    CTestDDNSServer server(kKey, kIV);
    ASSERT_EQ(server.Start(), 0);
    server.SetSilent(true);
    CDDNSClient client(LoopbackService());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Hello(), -1);
    auto waited = std::chrono::steady_clock::now() - start;
    // Nobody aborts here, so the client's own limit must end the wait: the number of waits times
    // the length of each, with 2 s to spare for a slow machine.
    EXPECT_LE(waited, std::chrono::seconds(CDDNSClient::REPLY_WAITS * CDDNSClient::WAIT_SEC + 2));
}
