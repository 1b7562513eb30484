// A real PostgreSQL 15 server for the tests: initdb'd in a temporary folder,
// run as an unprivileged user (the server refuses root) on a free port of
// 127.0.0.1, with its socket in that folder, and stopped by process id.
#pragma once

#include <string>
#include <vector>

class TPgServer {
public:
    // Throws std::runtime_error with the reason when it cannot run here.
    TPgServer();
    ~TPgServer();  // stops the server (SIGCONT, SIGINT, then SIGKILL) and removes the folder
    TPgServer(const TPgServer&) = delete;
    TPgServer& operator=(const TPgServer&) = delete;

    // postgresql://USER@127.0.0.1:PORT/DATABASE/?passfile=...&OPTIONS; the
    // passwords are in the passfile (admin: the superuser; user: a plain
    // role with no right to create anything).
    std::string Uri(const std::string& User = "moxadmin", const std::string& Database = "postgres",
                    const std::string& Options = "") const;
    int Port() const { return FPort; }
    int Pid() const { return FPid; }
    const std::string& Folder() const { return FDir; }
    static constexpr const char* kAdminPassword = "admin-Secret-7";
    static constexpr const char* kUserPassword = "user-Secret-9";

    // SQL as the superuser over the socket; the rows' first columns,
    // "|"-joined per row. Throws std::runtime_error on an error.
    std::vector<std::string> Sql(const std::string& Statement, const std::string& Database = "postgres") const;

    // The server ended fast (SIGINT) and started again on the same data.
    void Restart();
    // Every process of the server stopped (SIGSTOP) or continued.
    void Pause();
    void Resume();
    // Every packet to and from the server's TCP port dropped (a table of
    // nftables of its own, for 127.0.0.1:PORT only), or let through again;
    // Cut answers false with the reason in Why where nft cannot run.
    bool Cut(std::string& Why);
    void Uncut();
    // Ends every session whose application name starts with "moxlocker:"
    // and that holds an advisory lock; their count.
    int TerminateLockers() const;

private:
    void Start();
    void Stop();
    std::vector<int> ServerProcesses() const;

    std::string FDir;
    std::string FCutTable;
    int FPort = 0;
    int FPid = -1;
};

// Runs Argv (with Extra "NAME=VALUE" added to the environment) to its end;
// its exit code (128 + N for a death by signal N), with stdout and stderr
// together in Output.
int RunCapture(const std::vector<std::string>& Argv, std::string* Output = nullptr,
               const std::vector<std::string>& Extra = {});
