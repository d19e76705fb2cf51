#ifndef TESTDDNSSERVER_H
#define TESTDDNSSERVER_H

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A dynamic-DNS service for the tests, written from the message format: on
// 127.0.0.1:9002 (inside the test's network namespace) it answers the hello
// with a token and every other request with "002" and the next scripted
// status. Request bodies are deciphered, and replies enciphered, by the
// openssl program, so the client is checked against another implementation.
class CTestDDNSServer {
public:
    struct Request {
        std::string command;
        int flag;
        std::vector<unsigned char> plain;   // header and deciphered body
        size_t wireSize;
    };
    struct Reply {
        int status;
        std::string text;                   // from byte 12
        bool encrypt;
    };

    CTestDDNSServer(const std::string& key, const std::string& iv);
    ~CTestDDNSServer();

    // 0, or -1 when the port cannot be bound.
    int Start();
    void Stop();

    void SetToken(const std::string& token) { m_strToken = token; }
    void SetReplies(const std::vector<Reply>& replies) { m_vReplies = replies; }
    // Accept requests and never answer them.
    void SetSilent(bool silent) { m_fSilent = silent; }
    // Send each reply in two segments: the header, then the rest this much later.
    void SetSplitMs(int ms) { m_nSplitMs = ms; }
    // Answer with this command instead of "002".
    void SetReplyCommand(const std::string& command) { m_strReplyCommand = command; }

    std::vector<Request> Requests();

private:
    void Run();
    void Serve(int fd);

    std::string m_strKey, m_strIV, m_strToken, m_strReplyCommand;
    std::vector<Reply> m_vReplies;
    size_t m_nNextReply;
    std::atomic<bool> m_fSilent;
    std::atomic<int> m_nSplitMs;
    int m_nListen;
    std::atomic<bool> m_fStop;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<Request> m_vRequests;
    std::vector<int> m_vHeld;
};

#endif
