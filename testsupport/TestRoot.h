#ifndef TESTROOT_H
#define TESTROOT_H

#include <string>

// A private working directory for one test, with the root folder that
// ORVIX_ROOT names inside it. The constructor enters the directory and sets
// ORVIX_ROOT; the destructor leaves, unsets it and removes everything.
class CTestRoot {
public:
    CTestRoot();
    ~CTestRoot();

    const std::string& Dir() const { return m_strDir; }    // working directory
    const std::string& Root() const { return m_strRoot; }  // ORVIX_ROOT
    // The real path of a system path under the root ("/tmp/x" -> <root>/tmp/x).
    std::string RootPath(const std::string& systemPath) const { return m_strRoot + systemPath; }

    // Creates the folders of the system path under the root.
    void MakeDirs(const std::string& systemPath) const;
    void WriteFile(const std::string& systemPath, const std::string& content) const;
    std::string ReadFile(const std::string& systemPath) const;
    // Installs a stand-in program in <root>/bin that appends its arguments,
    // one line per call, to <root>/bin/<name>.log and exits with the status.
    void AddStandIn(const std::string& name, int status = 0, const std::string& output = "") const;
    std::string StandInLog(const std::string& name) const;

private:
    std::string m_strOldCwd;
    std::string m_strDir;
    std::string m_strRoot;
};

#endif
