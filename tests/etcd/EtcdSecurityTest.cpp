// A member with TLS, client certificates and etcd's users: the right
// credentials work, every wrong one is "not accessible" with its reason, and
// no password shows in a message.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "EtcdTestSupport.h"
#include "MoxLocker.h"
#include "MoxLockerEtcd.h"

// Starts a one-member etcd that demands client certificates, adds users and a role, then runs a
// table of locations and credentials against it. Each case puts its credentials in environment
// variables, points a fresh locker at its location and keeps the text of the exception, if one
// comes. With an empty Says the locker must work and shut out a second one; otherwise the text
// must contain the given reason.
TEST(EtcdSecurity, CredentialsAreCheckedAndNeverShown) {
    MoxLockerEtcd::Register();
    TTempDir Dir;
    // No user called nobody is added below, so this common name gives the certificate no rights of
    // its own.
    const TTestCertificates Good = MakeCertificates(Dir.Path(), "good", "nobody");
    const TTestCertificates Stranger = MakeCertificates(Dir.Path(), "stranger", "nobody");
    // The cluster keeps a pointer to this struct, so it is declared first and thus destroyed after
    // the cluster.
    TEtcdTls Tls{Good.Ca, Good.Server, Good.ServerKey, true};
    TEtcdCluster Cluster(1, &Tls);
    // The order counts: user and role must exist before the grant, and auth is enabled last
    // because these calls carry no user or password.
    for (const std::vector<std::string>& Step :
         {std::vector<std::string>{"user", "add", "root", "--new-user-password=root-secret"},
          {"user", "add", "alice", "--new-user-password=alice-secret"},
          {"role", "add", "lockers"},
          {"role", "grant-permission", "lockers", "--prefix=true", "readwrite", "/app/"},
          {"user", "grant-role", "alice", "lockers"},
          {"auth", "enable"}}) {
        std::string Output;
        ASSERT_EQ(Cluster.Etcdctl(Step, &Output, Good.Client, Good.ClientKey), 0) << Output;
    }
    const std::string PasswordFile = Dir.Path() + "/password";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a case uses it. The newline is not part of alice's password, yet the sign-in must succeed.
    std::ofstream(PasswordFile) << "alice-secret\n";

    const std::string Files = "cacert=" + Good.Ca + "&cert=" + Good.Client + "&key=" + Good.ClientKey;
    struct TCase {
        std::string Name;
        std::string Location;
        std::string User, Password, File;
        std::string Says;  // empty: usable
    };
    const std::string Dial = "&dial-timeout=2";
    const std::vector<TCase> Cases = {
        {"password", Cluster.Location("/app/", Files), "alice", "alice-secret", "", ""},
        {"password file", Cluster.Location("/app/", Files), "alice", "", PasswordFile, ""},
        {"wrong password", Cluster.Location("/app/", Files), "alice", "wrong-secret", "", "sign-in as alice failed"},
        {"no user (the certificate names nobody)", Cluster.Location("/app/", Files), "", "", "",
         "refused access (no user set): etcdserver: permission denied"},
        {"outside the role's prefix", Cluster.Location("/other/", Files), "alice", "alice-secret", "",
         "refused access to alice: etcdserver: permission denied"},
        {"no client certificate", Cluster.Location("/app/", "cacert=" + Good.Ca + Dial), "alice", "alice-secret", "",
         "without a client certificate"},
        {"a key that is not the certificate's",
         Cluster.Location("/app/", "cacert=" + Good.Ca + "&cert=" + Good.Client + "&key=" + Stranger.ClientKey + Dial),
         "alice", "alice-secret", "", "does not match the client certificate"},
        {"another CA", Cluster.Location("/app/", "cacert=" + Stranger.Ca + "&cert=" + Good.Client + "&key=" +
                                                    Good.ClientKey + Dial),
         "alice", "alice-secret", "", "no etcd member reachable"},
        {"a stranger's client certificate",
         Cluster.Location("/app/", "cacert=" + Good.Ca + "&cert=" + Stranger.Client + "&key=" + Stranger.ClientKey +
                                       Dial),
         "alice", "alice-secret", "", "no etcd member reachable"},
        {"no TLS", "etcd" + Cluster.Location("/app/", "dial-timeout=2").substr(5), "alice", "alice-secret", "",
         "no etcd member reachable"},
    };
    TMoxLocker Holder;
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        ::setenv("MOXLOCK_ETCD_USER", Case.User.c_str(), 1);
        ::setenv("MOXLOCK_ETCD_PASSWORD", Case.Password.c_str(), 1);
        ::setenv("MOXLOCK_ETCD_PASSWORD_FILE", Case.File.c_str(), 1);
        TMoxLocker Subject;
        std::string Message;
        try {
            Subject.SetSharedDirectory(Case.Location);
        } catch (const EMoxLockerException& Error) {
            Message = Error.what();
        }
        // The passwords in this test all contain "secret", so one search covers them.
        EXPECT_EQ(Message.find("secret"), std::string::npos) << Message;
        if (Case.Says.empty()) {
            EXPECT_EQ(Message, "");
            // Both usable cases take the same key, so this hold must end with its iteration for
            // the next one to succeed.
            auto Lock = Subject.Acquire("db");
            ASSERT_TRUE(Lock);
            // Holder's own attempts are expected to be refused, so it holds nothing and is pointed
            // at each usable case's location in turn.
            if (Holder.HeldLocks().empty()) Holder.SetSharedDirectory(Case.Location);
            EXPECT_FALSE(Holder.Acquire("db"));  // a second locker, same user
            EXPECT_EQ(Holder.LastRefusal().Reason, TMoxRefusalReason::HeldElsewhere);
        } else {
            EXPECT_NE(Message.find("is not accessable"), std::string::npos) << Message;
            EXPECT_NE(Message.find(Case.Says), std::string::npos) << Message;
        }
    }
    ::unsetenv("MOXLOCK_ETCD_USER");
    ::unsetenv("MOXLOCK_ETCD_PASSWORD");
    ::unsetenv("MOXLOCK_ETCD_PASSWORD_FILE");
}
