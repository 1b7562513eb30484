// Real etcd members for the tests: started from /usr/bin/etcd on 127.0.0.1
// with free ports and a temporary data folder each, stopped by process id.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

// A fresh folder, removed with its contents.
class TTempDir {
public:
    TTempDir();
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;
    const std::string& Path() const { return FPath; }  // without a trailing '/'

private:
    std::string FPath;
};

// A program with its stdin and stdout on pipes, spoken to in lines.
class TChild {
public:
    explicit TChild(const std::vector<std::string>& Argv, const std::vector<std::string>& ExtraEnv = {});
    ~TChild();  // SIGKILL, if still running
    TChild(const TChild&) = delete;
    TChild& operator=(const TChild&) = delete;

    void WriteLine(const std::string& Line);
    // One line without its end; "" at end of output or after Timeout.
    std::string ReadLine(std::chrono::milliseconds Timeout = std::chrono::seconds(20));
    void Signal(int Signal);
    int Wait();  // exit code, or 128 + signal
    int Pid() const { return FPid; }

private:
    int FPid = -1;
    int FIn = -1;
    int FOut = -1;
    bool FWaited = false;
    std::string FBuffer;
};

// Runs a program to its end; returns its exit code and its output (stdout
// and stderr together) in Output.
int RunCapture(const std::vector<std::string>& Argv, std::string* Output = nullptr);

struct TEtcdTls {
    std::string CaFile;
    std::string CertFile;  // the members' certificate, for 127.0.0.1
    std::string KeyFile;
    bool ClientCertAuth = false;
};

// One to three members of one cluster.
class TEtcdCluster {
public:
    explicit TEtcdCluster(int Members, const TEtcdTls* Tls = nullptr);
    ~TEtcdCluster();  // SIGKILLs whatever still runs
    TEtcdCluster(const TEtcdCluster&) = delete;
    TEtcdCluster& operator=(const TEtcdCluster&) = delete;

    // "etcd://127.0.0.1:P1,127.0.0.1:P2/PREFIX?OPTIONS" (etcds:// with TLS).
    std::string Location(const std::string& Prefix, const std::string& Options = "lease=2&timeout=2") const;
    // "127.0.0.1:P1,..." for etcdctl; of the running members only.
    std::string Endpoints() const;
    int Size() const { return static_cast<int>(FMembers.size()); }
    int Pid(int Member) const { return FMembers[Member].Pid; }
    bool Running(int Member) const { return FMembers[Member].Pid > 0; }
    // The member that is leader now (-1 when none answers so).
    int Leader() const;
    void Kill(int Member);  // SIGKILL, and reaped
    // Starts a killed member again on its data and ports, and waits until
    // every running member is healthy.
    void Restart(int Member);
    // etcdctl (API 3) against the running members; its exit code. TLS flags
    // are added for a TLS cluster, with the given client certificate.
    int Etcdctl(const std::vector<std::string>& Arguments, std::string* Output = nullptr,
                const std::string& ClientCert = "", const std::string& ClientKey = "") const;
    // The member's count of committed raft proposals (from /metrics): every
    // write and every lease grant or revoke adds one, reads and watches none.
    long long CommittedProposals(int Member) const;
    // The member's count of gRPC calls of etcd's own services that clients
    // started (a stream counts once, however many messages it carries), by
    // method name ("Txn", "Watch", "LeaseKeepAlive"...); -1 when unknown.
    std::map<std::string, long long> CallsStarted(int Member) const;

private:
    struct TMember {
        int Pid = -1;
        int ClientPort = 0;
        int PeerPort = 0;
        int MetricsPort = 0;
        std::string Name;
    };
    void Start(int Member);
    void WaitUntilReady() const;
    int MetricsPort(int Member) const { return FMembers[static_cast<std::size_t>(Member)].MetricsPort; }

    TTempDir FDir;
    const TEtcdTls* FTls;
    std::vector<TMember> FMembers;
    std::string FInitialCluster;
};

// Makes a CA, a certificate for 127.0.0.1 signed by it and a client
// certificate with common name ClientName, with openssl, in Dir.
struct TTestCertificates {
    std::string Ca, CaKey;
    std::string Server, ServerKey;
    std::string Client, ClientKey;
};
TTestCertificates MakeCertificates(const std::string& Dir, const std::string& Name, const std::string& ClientName);

// The etcd test helper program.
std::string EtcdHelperPath();
