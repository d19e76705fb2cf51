/*
 * Checks MD5 hashing, digest responses, nonces and the user database against known digests and
 * boundary inputs. The digest tests set a realm and nonce, then a user and password, and only then
 * ask for the response to a method and URL. Expected responses are put together with the Hex
 * helper, apart from the code that computes the real ones. Response strings belong to the caller
 * and go back through ReleaseResponse.
 */
#include "rtsp/Authenticator.h"
#include "rtsp/MD5.h"
#include "rtsp/UserAuthenticationDatabase.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/time.h>

namespace {

std::string Hex(const std::string& s)
{
    // Room for 32 hex digits and the terminator. The text is copied into the returned string
    // before buf goes away.
    char buf[33];
    return MD5HexOfData((const unsigned char*)s.data(), (unsigned)s.size(), buf);
}

} // namespace

TEST(MD5, Rfc1321TestSuite)
{
    // The lengths matter too: MD5 works on blocks of 64 bytes and adds at least 9 bytes of
    // padding, so the 62-character text spills into a second block and the 80-character one fills
    // more than one by itself.
    struct { const char* in; const char* digest; } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (auto& c : cases) EXPECT_EQ(Hex(c.in), c.digest) << c.in;

    // Fed in odd pieces, the digest is the same; a null buffer gives a new one.
    std::string text(1000, 'q');
    MD5Context ctx;
    MD5Init(&ctx);
    // 1000 bytes in steps of 37 make 27 full pieces (999 bytes) and a last one of a single byte.
    // As 37 does not divide 64, pieces straddle the block boundaries.
    for (size_t i = 0; i < text.size(); i += 37)
        MD5Update(&ctx, (const unsigned char*)text.data() + i, (unsigned)std::min<size_t>(37, text.size() - i));
    char* hex = MD5FinalHex(&ctx, nullptr);
    EXPECT_EQ(std::string(hex), Hex(text));
    free(hex);
    EXPECT_EQ(MD5HexOfFile("/no/such/file", nullptr), nullptr);
}

TEST(Authenticator, DigestResponseAsRfc2617WithoutQop)
{
    // RFC 2617's worked example uses qop; without qop the response is
    // MD5(HA1:nonce:HA2), checked here against independently computed parts.
    Authenticator a;
    a.SetRealmNonce("testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093");
    a.SetUserPassword("Mufasa", "Circle Of Life", 0);
    char* r = a.DigestResponse("GET", "/dir/index.html");
    ASSERT_NE(r, nullptr);
    // Pins HA1 to its literal value, which the next check and the stored-hash case below both use.
    EXPECT_EQ(Hex("Mufasa:testrealm@host.com:Circle Of Life"), "939e7578ed9e3c518a452acee763bce9");
    EXPECT_EQ(std::string(r),
              Hex("939e7578ed9e3c518a452acee763bce9:dcd98b7102dd2f0e8b11d0f600bfb0c093:" +
                  Hex("GET:/dir/index.html")));
    EXPECT_EQ(strlen(r), 32u);

    // A stored hash is HA1 as it stands (its first 32 characters).
    Authenticator h;
    h.SetRealmNonce("testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093");
    // The last argument marks the password as a hash. The user name plays no part then, since HA1
    // already contains it, and the tail "EXTRA" shows that nothing past 32 characters is read.
    h.SetUserPassword("ignored", "938l0784nu4k7r237c559lxga363hzp9MTTPV", 1);
    char* rh = h.DigestResponse("GET", "/dir/index.html");
    EXPECT_STREQ(rh, r);
    Authenticator::ReleaseResponse(rh);

    // The copy is made before the original's password changes; its unchanged response shows that
    // it keeps credentials of its own.
    Authenticator copy(a);
    a.SetUserPassword("Mufasa", "wrong", 0);
    char* rc = copy.DigestResponse("GET", "/dir/index.html");
    EXPECT_STREQ(rc, r);
    Authenticator::ReleaseResponse(rc);
    Authenticator::ReleaseResponse(r);
}

TEST(Authenticator, FreshNoncesDiffer)
{
    Authenticator a, b;
    a.SetRealmFreshNonce("R");
    b.SetRealmFreshNonce("R");
    ASSERT_NE(a.Nonce(), nullptr);
    EXPECT_EQ(strlen(a.Nonce()), 32u);
    EXPECT_STRNE(a.Nonce(), b.Nonce());
    EXPECT_STREQ(a.Realm(), "R");
}

// A nonce must not be foretold from what a client can know: it is not the
// digest of the time and a counter of nonces made (the nonces this process
// made so far are few, and the time is known to the microsecond here).
TEST(Authenticator, NoncesCannotBeForetoldFromTheClock)
{
    // The two clock readings bracket the making of the nonce, so its time lies between them. Each
    // microsecond is tried with 64 counters: a gap of 5 microseconds means 6 instants and 384
    // guesses.
    struct timeval before, after;
    gettimeofday(&before, nullptr);
    Authenticator a;
    a.SetRealmFreshNonce("R");
    gettimeofday(&after, nullptr);
    ASSERT_NE(a.Nonce(), nullptr);
    ASSERT_EQ(strlen(a.Nonce()), 32u);
    EXPECT_EQ(strspn(a.Nonce(), "0123456789abcdef"), 32u);
    int64_t from = before.tv_sec * 1000000LL + before.tv_usec, to = after.tv_sec * 1000000LL + after.tv_usec;
    for (int64_t t = from; t <= to; ++t) {
        for (uint32_t counter = 1; counter <= 64; ++counter) {
            // Three 32-bit values lie together without padding, so the digest covers exactly 12
            // bytes.
            uint32_t record[3] = {(uint32_t)(t / 1000000), (uint32_t)(t % 1000000), counter};
            char guess[33];
            MD5HexOfData((const unsigned char*)record, sizeof(record), guess);
            ASSERT_STRNE(guess, a.Nonce()) << "the nonce is the digest of the time and counter " << counter;
        }
    }
}

TEST(Authenticator, ResponseMatchesOnlyTheWholeResponse)
{
    Authenticator a;
    a.SetRealmFreshNonce("R");
    a.SetUserPassword("viewer", "s3cret", 0);
    char* right = a.DigestResponse("DESCRIBE", "rtsp://cam/h264");
    std::string r(right);
    Authenticator::ReleaseResponse(right);
    EXPECT_TRUE(a.ResponseMatches("DESCRIBE", "rtsp://cam/h264", r.c_str()));
    std::string wrong = r;
    // Only the last digit changes, so a comparison that stopped short of the 32nd character would
    // wrongly accept it.
    wrong[31] = wrong[31] == '0' ? '1' : '0';
    for (const std::string& other : {wrong, r.substr(0, 31), r + "0", std::string(), r.substr(0, 16)})
        EXPECT_FALSE(a.ResponseMatches("DESCRIBE", "rtsp://cam/h264", other.c_str())) << other;
    EXPECT_FALSE(a.ResponseMatches("DESCRIBE", "rtsp://cam/h264", nullptr));
    // The method is hashed into the response, so one made for DESCRIBE must not serve for SETUP.
    EXPECT_FALSE(a.ResponseMatches("SETUP", "rtsp://cam/h264", r.c_str()));
    // Without a nonce nothing matches.
    Authenticator none;
    none.SetUserPassword("viewer", "s3cret", 0);
    // The authenticator is offered its own answer, the likeliest one to match, and must still
    // refuse it.
    char* noNonce = none.DigestResponse("DESCRIBE", "rtsp://cam/h264");
    EXPECT_FALSE(none.ResponseMatches("DESCRIBE", "rtsp://cam/h264", noNonce));
    Authenticator::ReleaseResponse(noNonce);
}

TEST(UserAuthenticationDatabase, KeepsUsersAndRefusesUnknownOnes)
{
    UserAuthenticationDatabase db;
    EXPECT_STREQ(db.Realm(), "TALVERA Streaming Media");
    EXPECT_EQ(db.PasswordsHashed(), 0);
    db.AddUser("alice", "first");
    // Adding a name again replaces its password; the lookup below finds "second".
    db.AddUser("alice", "second");
    db.AddUser("bob", std::string(100, 'p').c_str());

    char buf[UserAuthenticationDatabase::PASSWORD_BUFFER_SIZE] = {};
    EXPECT_EQ(db.CopyPassword("alice", buf), 0);
    EXPECT_STREQ(buf, "second");
    // Clearing the buffer removes the previous password, so what is compared next comes from this
    // call alone.
    memset(buf, 0, sizeof(buf));
    EXPECT_EQ(db.CopyPassword("bob", buf), 0);
    EXPECT_EQ(std::string(buf), std::string(63, 'p'));   // cut to the buffer

    // An unknown user has no password at all, not an empty one.
    memset(buf, 0, sizeof(buf));
    EXPECT_LT(db.CopyPassword("mallory", buf), 0);
    EXPECT_STREQ(buf, "");
    db.RemoveUser("alice");
    EXPECT_EQ(db.FindPassword("alice"), nullptr);
    EXPECT_LT(db.CopyPassword("alice", buf), 0);
    // The level is -1 even for bob, who is in the database, so it cannot tell whether a user
    // exists.
    EXPECT_EQ(db.GetUserLevel("bob"), -1);
    EXPECT_EQ(db.allowWithoutPassword(), 0);

    UserAuthenticationDatabase hashed("Camera", 1);
    EXPECT_STREQ(hashed.Realm(), "Camera");
    EXPECT_EQ(hashed.PasswordsHashed(), 1);
}
