#ifndef SIPPEERTESTUTIL_H
#define SIPPEERTESTUTIL_H

// What the tests and benchmarks of the real Broadcaster with sipp as its SIP
// peer share: the camera laid out for them, sipp run with a scenario, and
// the parts of sipp's caller scenarios (INVITE with an H.264 offer, its
// answer, ACK and BYE).

#include "QuendaPhyMemMgmt.h"
#include "SourceTestUtil.h"
#include "TestDatabase.h"
#include "TestRoot.h"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// How long a test waits for a wanted event of the program (its "Init
// Completed", a log line, an answer, a status): a sanitizer build on a busy
// machine may take long to start and answer; the bound only ends the wait
// for an event that never comes.
const int kPeerEventWaitMs = 120000;

// Lays out the camera in the test's root: the "ip" stand-in and eth0 of the
// test's namespace, "/tmp", a database with the tests' stream settings and
// the statements, and the codec window. 0 when laid out; negative when not,
// with *missing saying why when sipp is not installed (the test skips).
inline int LayOutSipCamera(CTestRoot& root, const std::string& sql, std::string* missing)
{
    if (!HaveProgram("sipp")) {
        *missing = "sipp is needed (./test.sh installs sip-tester)";
        return -1;
    }
    root.MakeDirs("/bin");
    root.MakeDirs("/tmp");
    if (!LinkPeer(root.Root(), "ip") || LayOutEth0() != 0) return -1;
    if (MakeTestDatabase("vuzedi.db", true, std::string(kTestStreamSql) + sql) != 0) return -1;
    return CQuendaPhyMemMgmt::CreateStandInWindow();
}

// sipp's exit status for the scenario written to the path, one call from
// the address's port 5070 to the camera's SIP port 5060 over the transport;
// its output and errors in *out. The run's files are named after the path.
inline int RunSippScenario(const std::string& path, const std::string& xml, const char* address,
                           const char* transport, std::string* out)
{
    std::ofstream(path) << xml;
    CPeerProcess sipp({"sipp", "127.0.0.1:5060", "-sf", path, "-m", "1", "-i", address, "-p", "5070", "-t", transport,
                       "-timeout", "20s", "-nostdin", "-trace_err", "-error_file", path + ".errors"},
                      path + ".log");
    const int status = sipp.Wait();
    std::ifstream errors(path + ".errors");
    *out = sipp.Output() + std::string(std::istreambuf_iterator<char>(errors), {});
    return status;
}

// sipp's INVITE to the camera, From tag [pid]<tag>[call_number], offering
// H.264 (96) at port 40000 of the address in the session named; the more
// lines follow the offer's video media.
inline std::string SippInvite(const std::string& tag, const std::string& session, const std::string& address,
                              const std::vector<std::string>& more = {})
{
    std::string xml = "<send retrans=\"500\"><![CDATA[\n"
                      "      INVITE sip:cam@[remote_ip]:[remote_port] SIP/2.0\n"
                      "      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
                      "      From: <sip:server@[local_ip]>;tag=[pid]" + tag + "[call_number]\n"
                      "      To: <sip:cam@[remote_ip]>\n"
                      "      Call-ID: [call_id]\n"
                      "      CSeq: 1 INVITE\n"
                      "      Contact: <sip:server@[local_ip]:[local_port]>\n"
                      "      Max-Forwards: 70\n"
                      "      Content-Type: application/sdp\n"
                      "      Content-Length: [len]\n"
                      "\n"
                      "      v=0\n"
                      "      o=server 1 1 IN IP4 " + address + "\n"
                      "      s=" + session + "\n"
                      "      c=IN IP4 " + address + "\n"
                      "      t=0 0\n"
                      "      m=video 40000 RTP/AVP 96\n"
                      "      a=rtpmap:96 H264/90000\n";
    for (const std::string& line : more) xml += "      " + line + "\n";
    return xml + "    ]]></send>\n";
}

// The camera's answer to the INVITE: a 100 perhaps, then the 200, timed.
const char kSippAnswer[] = R"(<recv response="100" optional="true"/>
<recv response="200" rtd="true" rrs="true"/>
)";

// The caller acknowledges the 200.
const char kSippAck[] = R"(<send><![CDATA[
      ACK [next_url] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      [last_From:]
      [last_To:]
      [last_Call-ID:]
      CSeq: 1 ACK
      Max-Forwards: 70
      Content-Length: 0
    ]]></send>
)";

// The caller hangs up.
const char kSippBye[] = R"(<send retrans="500"><![CDATA[
      BYE [next_url] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      [last_From:]
      [last_To:]
      [last_Call-ID:]
      CSeq: 2 BYE
      Max-Forwards: 70
      Content-Length: 0
    ]]></send>
<recv response="200"/>
)";

// A sipp scenario of the parts in turn.
inline std::string SippScenario(const std::string& name, const std::vector<std::string>& parts)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"" + name + "\">\n";
    for (const std::string& part : parts) xml += part;
    return xml + "</scenario>\n";
}

#endif
