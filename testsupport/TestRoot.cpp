/*
 * Give a test a fresh temporary directory, make it the working directory and point ORVIX_ROOT at a
 * folder inside it. The file helpers place system paths under that folder. Working directory and
 * environment belong to the whole process, so two objects alive together would override each
 * other's.
 */
#include "TestRoot.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <climits>

CTestRoot::CTestRoot()
{
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd))) m_strOldCwd = cwd;
    char tmpl[] = "/tmp/orvix-test-XXXXXX";
    // mkdtemp writes the final name over the X characters, hence a writable array.
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    m_strDir = tmpl;
    m_strRoot = m_strDir + "/root";
    mkdir(m_strRoot.c_str(), 0755);
    if (chdir(m_strDir.c_str()) != 0) throw std::runtime_error("chdir failed");
    setenv("ORVIX_ROOT", m_strRoot.c_str(), 1);
    MakeDirs("/tmp");
    MakeDirs("/bin");
}

CTestRoot::~CTestRoot()
{
    unsetenv("ORVIX_ROOT");
    if (!m_strOldCwd.empty() && chdir(m_strOldCwd.c_str()) != 0) {
    }
    std::string cmd = "rm -rf '" + m_strDir + "'";
    if (system(cmd.c_str()) != 0) {
    }
}

void CTestRoot::MakeDirs(const std::string& systemPath) const
{
    std::string path = m_strRoot;
    std::stringstream ss(systemPath);
    std::string part;
    while (std::getline(ss, part, '/')) {
        if (part.empty()) continue;
        path += "/" + part;
        // An existing folder makes mkdir fail harmlessly, so repeated calls are fine. "/a/b"
        // creates a, then a/b.
        mkdir(path.c_str(), 0755);
    }
}

void CTestRoot::WriteFile(const std::string& systemPath, const std::string& content) const
{
    // "/etc/x" gives "/etc"; "/x" gives an empty string and needs no folder.
    std::string dir = systemPath.substr(0, systemPath.rfind('/'));
    if (!dir.empty()) MakeDirs(dir);
    std::ofstream f(RootPath(systemPath), std::ios::binary | std::ios::trunc);
    f << content;
}

std::string CTestRoot::ReadFile(const std::string& systemPath) const
{
    std::ifstream f(RootPath(systemPath), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void CTestRoot::AddStandIn(const std::string& name, int status, const std::string& output) const
{
    std::string path = RootPath("/bin/" + name);
    std::ofstream f(path, std::ios::trunc);
    // The script ends each argument with the byte 037 and each call with a newline, so an argument
    // containing spaces stays distinguishable from two arguments.
    f << "#!/bin/sh\n"
      << "for a in \"$@\"; do printf '%s\\037' \"$a\"; done >> '" << path << ".log'\n"
      << "echo >> '" << path << ".log'\n";
    // The text serves as printf's format, so the shell expands escapes such as \n in it.
    if (!output.empty()) f << "printf '" << output << "'\n";
    f << "exit " << status << "\n";
    // Closing flushes the script and drops the write descriptor; Linux refuses to execute a file
    // still open for writing.
    f.close();
    chmod(path.c_str(), 0755);
}

std::string CTestRoot::StandInLog(const std::string& name) const
{
    return ReadFile("/bin/" + name + ".log");
}
