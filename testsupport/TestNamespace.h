#ifndef TESTNAMESPACE_H
#define TESTNAMESPACE_H

// Runs the current test again in a child process inside namespaces of its
// own (unshare), so that it may add interfaces named "eth0", set addresses
// and routes, or use the fixed System V keys without touching the machine.
//
//   TEST(Suite, Name) {
//       ORVIX_RUN_IN_NAMESPACE("-n");   // parent: runs the child, then returns
//       ... body, executed only inside the namespace ...
//   }
//
// A machine that cannot create the namespace skips the test with a message.
class CTestNamespace {
public:
    enum { UNAVAILABLE = -2 };

    // True in the child that runs inside the namespaces.
    static bool Inside();
    // Runs the current test in a child under "unshare <flags>" ("-n" network,
    // "-i" IPC, or both); its exit status, -1 when it could not run or was
    // ended by a signal, UNAVAILABLE when no such namespace can be made.
    static int RunCurrentTest(const char* flags);
    // Inside a network namespace: brings up "lo" and adds an interface
    // "eth0" (a dummy, or one end of a veth pair whose other end is "peth0"),
    // both up. 0, or -1.
    static int AddEth0();
};

#define ORVIX_RUN_IN_NAMESPACE(flags)                                              \
    do {                                                                           \
        if (!CTestNamespace::Inside()) {                                           \
            int nsStatus = CTestNamespace::RunCurrentTest(flags);                  \
            if (nsStatus == CTestNamespace::UNAVAILABLE)                           \
                GTEST_SKIP() << "cannot create a namespace (unshare " << (flags)   \
                             << ") on this machine";                               \
            EXPECT_EQ(nsStatus, 0) << "the test failed inside its namespace";      \
            return;                                                                \
        }                                                                          \
    } while (0)

#endif
