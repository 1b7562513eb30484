#include "EtcdClient.h"
#include "MoxStoreSeams.h"

#include <grpcpp/alarm.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "MoxLockStore.h"

namespace moxlocker_etcd {

using namespace std::chrono_literals;

// Gives the exclusive end of the key range that holds every key starting with Prefix, by raising
// the last byte that can be raised: "/myapp/" gives "/myapp0", since '0' follows '/'. The cast to
// unsigned char keeps bytes from 0x80 up comparing correctly where char is signed.
std::string PrefixEnd(std::string Prefix) {
    while (!Prefix.empty()) {
        if (static_cast<unsigned char>(Prefix.back()) != 0xff) {
            Prefix.back() = static_cast<char>(static_cast<unsigned char>(Prefix.back()) + 1);
            return Prefix;
        }
        // 0xff has no successor, so it is dropped and the byte before it is raised instead:
        // "a\xff" ends at "b".
        Prefix.pop_back();
    }
    // Nothing was left to raise (an empty prefix, or one of 0xff bytes alone). A range end of one
    // zero byte tells etcd to go on to the last key.
    return std::string(1, '\0');
}


// One listed endpoint with its stubs. They share a single channel, so the connection state that
// Unary reads from Channel holds for whichever stub made the call.
struct TEtcdClient::TMember {
    std::string Endpoint;
    std::shared_ptr<grpc::Channel> Channel;
    std::unique_ptr<etcdserverpb::KV::Stub> KV;
    std::unique_ptr<etcdserverpb::Lease::Stub> Lease;
    std::unique_ptr<etcdserverpb::Watch::Stub> Watch;
    std::unique_ptr<etcdserverpb::Auth::Stub> Auth;
    std::unique_ptr<etcdserverpb::Maintenance::Stub> Maintenance;
    std::unique_ptr<etcdserverpb::Cluster::Stub> Cluster;
};

namespace {

// Returns the whole file or throws, with What naming its role in the message. An empty file counts
// as unreadable, so that an empty certificate or key is reported here and not passed to gRPC.
std::string ReadFile(const std::string& Path, const char* What) {
    std::ifstream In(Path, std::ios::binary);
    std::ostringstream Text;
    if (In) Text << In.rdbuf();
    if (!In || Text.str().empty()) {
        throw EMoxLockerException(std::string("cannot read the etcd ") + What + " file " + Path);
    }
    return Text.str();
}

// gRPC takes a key that is not the certificate's without a word and then
// fails every connection with nothing that names the cause: checked here.
void CheckKeyMatches(const std::string& Certificate, const std::string& Key, const TEtcdLocation& Location) {
    // The BIO reads the string's memory in place, without a copy, so both PEM strings must outlive
    // it.
    auto Read = [](const std::string& Pem) { return std::unique_ptr<BIO, decltype(&BIO_free)>(BIO_new_mem_buf(Pem.data(), static_cast<int>(Pem.size())), &BIO_free); };
    const auto CertBio = Read(Certificate);
    const auto KeyBio = Read(Key);
    const std::unique_ptr<X509, decltype(&X509_free)> Cert(PEM_read_bio_X509(CertBio.get(), nullptr, nullptr, nullptr), &X509_free);
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> Private(
        PEM_read_bio_PrivateKey(KeyBio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    // A failed parse leaves entries in this thread's OpenSSL error queue, where a later, unrelated
    // call could take them for its own. The null pointers below already say what failed.
    ERR_clear_error();
    if (!Cert) throw EMoxLockerException("the etcd client certificate " + Location.CertFile + " is no PEM certificate");
    if (!Private) throw EMoxLockerException("the etcd client key " + Location.KeyFile + " is no PEM private key");
    if (X509_check_private_key(Cert.get(), Private.get()) != 1) {
        ERR_clear_error();
        throw EMoxLockerException("the etcd client key " + Location.KeyFile + " does not match the client certificate " +
                                  Location.CertFile);
    }
}

// Without a CA file pem_root_certs stays empty, and gRPC then uses its default roots. A
// certificate needs its key: with CertFile set and KeyFile empty, ReadFile throws.
std::shared_ptr<grpc::ChannelCredentials> CredentialsFor(const TEtcdLocation& Location) {
    if (!Location.Tls) return grpc::InsecureChannelCredentials();
    grpc::SslCredentialsOptions Options;
    if (!Location.CaFile.empty()) Options.pem_root_certs = ReadFile(Location.CaFile, "CA certificate");
    if (!Location.CertFile.empty()) {
        Options.pem_cert_chain = ReadFile(Location.CertFile, "client certificate");
        Options.pem_private_key = ReadFile(Location.KeyFile, "client key");
        CheckKeyMatches(Options.pem_cert_chain, Options.pem_private_key, Location);
    }
    return grpc::SslCredentials(Options);
}

std::chrono::system_clock::time_point WallDeadline(TClock::time_point Until) {
    const auto Left = Until - TClock::now();
    // gRPC takes wall-clock deadlines; "no limit" must not overflow on the way.
    if (Left > std::chrono::hours(24 * 365)) return std::chrono::system_clock::now() + std::chrono::hours(24 * 365);
    // Carries the time left over to the wall clock, since the two clocks need not share an epoch.
    // An Until already past gives a deadline in the past, which makes the call fail at once with
    // DEADLINE_EXCEEDED.
    return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(Left);
}

// Going through double keeps fractions and drops needless zeros: 2500 ms reads "2.5 s" and 5000 ms
// reads "5 s".
std::string SecondsText(std::chrono::milliseconds Time) {
    std::ostringstream Text;
    Text << static_cast<double>(Time.count()) / 1000.0 << " s";
    return Text.str();
}

}  // namespace

TEtcdClient::TEtcdClient(TEtcdLocation Location) : FLocation(std::move(Location)) {
    const TMoxSignalsBlocked Blocked;  // gRPC starts its threads here
    const std::shared_ptr<grpc::ChannelCredentials> Credentials = CredentialsFor(FLocation);
    grpc::ChannelArguments Arguments;
    // A member that comes back (or a failover target that was down a moment
    // ago) must be found again well within a lease time. The "minimum
    // reconnect backoff" stays at its default: despite its name it is how
    // long each connection attempt may take, and a short one cuts off TLS
    // handshakes on a busy machine.
    Arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
    // Caps the growing delay between connection attempts at one second, so a member that was down
    // for long is still tried about that often.
    Arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
    // -1 lifts gRPC's limit on the size of a received message, which a range answer with many keys
    // could otherwise exceed.
    Arguments.SetMaxReceiveMessageSize(-1);
    // Members keep the order of the location's endpoints, and FCurrent is an index into this list.
    // Creating a channel does not connect it; Connect asks for that.
    for (const std::string& Endpoint : FLocation.Endpoints) {
        auto Member = std::make_unique<TMember>();
        Member->Endpoint = Endpoint;
        Member->Channel = grpc::CreateCustomChannel(Endpoint, Credentials, Arguments);
        Member->KV = etcdserverpb::KV::NewStub(Member->Channel);
        Member->Lease = etcdserverpb::Lease::NewStub(Member->Channel);
        Member->Watch = etcdserverpb::Watch::NewStub(Member->Channel);
        Member->Auth = etcdserverpb::Auth::NewStub(Member->Channel);
        Member->Maintenance = etcdserverpb::Maintenance::NewStub(Member->Channel);
        Member->Cluster = etcdserverpb::Cluster::NewStub(Member->Channel);
        FMembers.push_back(std::move(Member));
    }
}

TEtcdClient::~TEtcdClient() {
    // Channels that close may start a thread of gRPC's too.
    const TMoxSignalsBlocked Blocked;
    FMembers.clear();
}

std::string TEtcdClient::CurrentEndpoint() const { return FMembers[Current()]->Endpoint; }

// Steps to the next member, wrapping at the end, but only if From is still the current one. When
// two threads both fail on member 0 of 3, the first moves the index to 1 and the second changes
// nothing; without the comparison they would skip member 1.
void TEtcdClient::MoveOn(std::size_t From) noexcept {
    std::size_t Expected = From;
    FCurrent.compare_exchange_strong(Expected, (From + 1) % FMembers.size());
}

// Sets the deadline and attaches the token as it is now. A context that is already prepared keeps
// its old token, so a retry after a new sign-in needs a fresh context. The mutex is needed because
// another thread may be replacing the token in Authenticate.
void TEtcdClient::Prepare(grpc::ClientContext& Context, TClock::time_point Until) const {
    Context.set_deadline(WallDeadline(Until));
    std::lock_guard<std::mutex> Lock(FTokenMutex);
    if (!FToken.empty()) Context.AddMetadata("token", FToken);
}

grpc::Status TEtcdClient::Authenticate(TMember& Member, TClock::time_point Until) {
    const TMoxSignalsBlocked Blocked;
    etcdserverpb::AuthenticateRequest Request;
    Request.set_name(FLocation.User);
    Request.set_password(FLocation.Password);
    etcdserverpb::AuthenticateResponse Response;
    grpc::ClientContext Context;
    Context.set_deadline(WallDeadline(Until));
    grpc::Status Result = Member.Auth->Authenticate(&Context, Request, &Response);
    if (Result.ok()) {
        std::lock_guard<std::mutex> Lock(FTokenMutex);
        FToken = Response.token();
    }
    return Result;
}

namespace {

// Tells the seam of one request's start and end, whichever way it ends.
class TSeamCall {
public:
    TSeamCall() { MoxStoreStep(false); }
    ~TSeamCall() { MoxStoreStep(true); }
    TSeamCall(const TSeamCall&) = delete;
    TSeamCall& operator=(const TSeamCall&) = delete;
};

}  // namespace

bool TEtcdClient::TMoving::Next(std::size_t Index, const grpc::Status& Result, TClock::time_point Until,
                                grpc::Status& Final) {
    const std::size_t Count = Unreachable.size();
    // etcd's own refusals ("etcdserver: no leader") come from a member
    // that answered. A deadline met while the channel still connects is a
    // member that is not there, unlike one that hangs on an open connection.
    const grpc_connectivity_state State = Client.FMembers[Index]->Channel->GetState(false);
    Unreachable[Index] = Result.error_code() == grpc::StatusCode::UNAVAILABLE
                             ? Result.error_message().rfind("etcdserver:", 0) != 0
                             : State == GRPC_CHANNEL_TRANSIENT_FAILURE || State == GRPC_CHANNEL_CONNECTING;
    if (TClock::now() >= Until) {
        Final = Result;
        if (std::all_of(Unreachable.begin(), Unreachable.end(), [](bool Down) { return Down; })) {
            Final = grpc::Status(grpc::StatusCode::UNAVAILABLE, std::string(kNoMemberAnswers) + " (" + std::to_string(Count) +
                                                                   " of " + std::to_string(Count) +
                                                                   " down or unreachable; " + Result.error_message() + ")");
        }
        return false;
    }
    Client.MoveOn(Index);
    if (++Tried % Count == 0) {
        std::this_thread::sleep_for(std::min<TClock::duration>(Pause, Until - TClock::now()));
        Pause = std::min<std::chrono::milliseconds>(Pause * 2, 500ms);
    }
    return true;
}

template <class TCall>
grpc::Status TEtcdClient::Unary(TClock::time_point Until, TCall&& Call) {
    const TSeamCall Seam;
    // gRPC starts threads when it needs more, from whichever thread calls it
    // then: every call is made with every signal blocked, so that those
    // threads inherit a full mask as the first ones did.
    const TMoxSignalsBlocked Blocked;
    bool SignedInAgain = false;
    TMoving Moving(*this);
    for (;;) {
        const std::size_t Index = Current();
        TMember& Member = *FMembers[Index];
        grpc::ClientContext Context;
        Prepare(Context, std::min(Until, TClock::now() + MemberPatience(FLocation, Moving.Round())));
        grpc::Status Result = Call(Member, Context);
        if (Result.ok()) return Result;
        const grpc::StatusCode Code = Result.error_code();
        if (Code == grpc::StatusCode::UNAUTHENTICATED && !SignedInAgain && !FLocation.User.empty()) {
            // An expired token (etcd's simple tokens live 5 minutes unused).
            SignedInAgain = true;
            grpc::Status Again = Authenticate(Member, Until);
            if (!Again.ok()) return Again;
            continue;
        }
        // Unavailable: the member is down, has no leader, lost its leader
        // during the call or timed out inside; another member may do better.
        const bool TryAnother = Code == grpc::StatusCode::UNAVAILABLE || Code == grpc::StatusCode::DEADLINE_EXCEEDED;
        if (!TryAnother) return Result;
        // etcd's own refusals ("etcdserver: no leader") come from a member
        // that answered.
        // A deadline met while the channel still connects is a member that
        // is not there, unlike one that hangs on an open connection.
        grpc::Status Final;
        if (!Moving.Next(Index, Result, Until, Final)) return Final;
    }
}

// After a failover the same transaction may be applied twice, so the caller's compares have to
// make a repeat harmless and tell its own earlier success from another's.
grpc::Status TEtcdClient::Txn(const etcdserverpb::TxnRequest& Request, etcdserverpb::TxnResponse* Response,
                              TClock::time_point Until) {
    return Unary(Until, [&](TMember& Member, grpc::ClientContext& Context) {
        return Member.KV->Txn(&Context, Request, Response);
    });
}

grpc::Status TEtcdClient::Range(const etcdserverpb::RangeRequest& Request, etcdserverpb::RangeResponse* Response,
                                TClock::time_point Until) {
    return Unary(Until, [&](TMember& Member, grpc::ClientContext& Context) {
        return Member.KV->Range(&Context, Request, Response);
    });
}

// No ID is requested, so etcd chooses one. The granted time in Response may be longer than
// Seconds, and is the one to reckon with.
grpc::Status TEtcdClient::LeaseGrant(std::int64_t Seconds, etcdserverpb::LeaseGrantResponse* Response,
                                     TClock::time_point Until) {
    etcdserverpb::LeaseGrantRequest Request;
    Request.set_ttl(Seconds);
    return Unary(Until, [&](TMember& Member, grpc::ClientContext& Context) {
        return Member.Lease->LeaseGrant(&Context, Request, Response);
    });
}

// Revoking also deletes every key bound to the lease. A lease already gone comes back as an error
// from etcd, which can also happen when a first attempt took effect but its answer was lost.
grpc::Status TEtcdClient::LeaseRevoke(std::int64_t Id, TClock::time_point Until) {
    etcdserverpb::LeaseRevokeRequest Request;
    Request.set_id(Id);
    etcdserverpb::LeaseRevokeResponse Response;
    return Unary(Until, [&](TMember& Member, grpc::ClientContext& Context) {
        return Member.Lease->LeaseRevoke(&Context, Request, &Response);
    });
}

grpc::Status TEtcdClient::MemberList(etcdserverpb::MemberListResponse* Response, TClock::time_point Until) {
    etcdserverpb::MemberListRequest Request;
    return Unary(Until, [&](TMember& Member, grpc::ClientContext& Context) {
        return Member.Cluster->MemberList(&Context, Request, Response);
    });
}

// Describes whichever member answered, which after a failover need not be the one that was current
// at the call. Connect asks each member by itself and so uses the stubs directly.
grpc::Status TEtcdClient::Status(etcdserverpb::StatusResponse* Response, TClock::time_point Until) {
    etcdserverpb::StatusRequest Request;
    return Unary(Until, [&](TMember& Member, grpc::ClientContext& Context) {
        return Member.Maintenance->Status(&Context, Request, Response);
    });
}

TRenewals::TRenewals(TEtcdClient& Client) : FClient(Client) {}

TRenewals::~TRenewals() {
    const TMoxSignalsBlocked Blocked;
    std::lock_guard<std::mutex> Lock(FMutex);
    (void)Close(true);
}

void TRenewals::Cancel() {
    std::lock_guard<std::mutex> Lock(FCancelMutex);
    FCancelled = true;
    if (FContext) FContext->TryCancel();
}

// The next event of the stream, which has one operation under way: Tag's.
grpc::Status TRenewals::Await(TTag Tag, TClock::time_point Until) {
    void* Got = nullptr;
    bool Ok = false;
    const auto Deadline = Until <= TClock::now() ? std::chrono::system_clock::now() : WallDeadline(Until);
    if (FQueue->AsyncNext(&Got, &Ok, Deadline) != grpc::CompletionQueue::GOT_EVENT) {
        return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "no answer to the lease's renewal in time");
    }
    --FPending;
    if (Got == reinterpret_cast<void*>(Tag) && Ok) return grpc::Status::OK;
    // The stream ended: its status says why.
    grpc::Status Ended = Close(false);
    return Ended.ok() ? grpc::Status(grpc::StatusCode::UNAVAILABLE, "lease renewal stream ended") : Ended;
}

// Ends the stream (cut short first when Cut, else it has ended already) and
// returns how it ended.
grpc::Status TRenewals::Close(bool Cut) {
    if (!FCall) return grpc::Status::OK;
    if (Cut) FContext->TryCancel();
    void* Got = nullptr;
    bool Ok = false;
    for (; FPending > 0 && FQueue->Next(&Got, &Ok); --FPending) {
    }
    grpc::Status Ended;
    FCall->Finish(&Ended, reinterpret_cast<void*>(kFinished));
    FQueue->Next(&Got, &Ok);
    FQueue->Shutdown();
    while (FQueue->Next(&Got, &Ok)) {
    }
    std::lock_guard<std::mutex> Lock(FCancelMutex);
    FCall.reset();
    FContext.reset();
    FQueue.reset();
    FPending = 0;
    return Ended;
}

grpc::Status TRenewals::Exchange(std::int64_t Id, etcdserverpb::LeaseKeepAliveResponse* Response,
                                 TClock::time_point Until) {
    etcdserverpb::LeaseKeepAliveRequest Request;
    Request.set_id(Id);
    FCall->Write(Request, reinterpret_cast<void*>(kWritten));
    ++FPending;
    grpc::Status Result = Await(kWritten, Until);
    if (!Result.ok()) return Result;
    FCall->Read(Response, reinterpret_cast<void*>(kRead));
    ++FPending;
    return Await(kRead, Until);
}

grpc::Status TRenewals::Renew(std::int64_t Id, etcdserverpb::LeaseKeepAliveResponse* Response,
                              TClock::time_point Until) {
    const TSeamCall Seam;
    const TMoxSignalsBlocked Blocked;  // see Unary
    std::lock_guard<std::mutex> Lock(FMutex);
    bool SignedInAgain = false;
    bool Reopened = false;
    TEtcdClient::TMoving Moving(FClient);
    for (;;) {
        const bool WasOpen = FCall != nullptr;
        const std::size_t Index = WasOpen ? FMember : FClient.Current();
        TEtcdClient::TMember& Member = *FClient.FMembers[Index];
        const auto Patience = std::min(Until, TClock::now() + MemberPatience(FClient.FLocation, Moving.Round()));
        grpc::Status Result;
        if (!WasOpen) {
            {
                std::lock_guard<std::mutex> CancelLock(FCancelMutex);
                if (FCancelled) return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
                FQueue = std::make_unique<grpc::CompletionQueue>();
                FContext = std::make_unique<grpc::ClientContext>();
            }
            FClient.Prepare(*FContext, TClock::time_point::max());
            // A member that loses its leader ends the stream, rather than
            // leave renewals unanswered while another member could answer.
            FContext->AddMetadata("hasleader", "true");
            FCall = Member.Lease->PrepareAsyncLeaseKeepAlive(FContext.get(), FQueue.get());
            FMember = Index;
            FCall->StartCall(reinterpret_cast<void*>(kStarted));
            FPending = 1;
            Result = Await(kStarted, Patience);
        }
        if (Result.ok()) Result = Exchange(Id, Response, Patience);
        if (Result.ok()) return Result;
        (void)Close(true);  // a renewal unanswered in time may still be on its way: not on this stream
        {
            std::lock_guard<std::mutex> CancelLock(FCancelMutex);
            if (FCancelled) return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
        }
        const grpc::StatusCode Code = Result.error_code();
        if (Code == grpc::StatusCode::UNAUTHENTICATED && !SignedInAgain && !FClient.FLocation.User.empty()) {
            SignedInAgain = true;
            grpc::Status Again = FClient.Authenticate(Member, Until);
            if (!Again.ok()) return Again;
            continue;
        }
        if (Code != grpc::StatusCode::UNAVAILABLE && Code != grpc::StatusCode::DEADLINE_EXCEEDED) {
            // A stream that was open a long time may end for reasons of its
            // own (a member that closed the connection): one new one.
            if (!WasOpen || std::exchange(Reopened, true)) return Result;
            continue;
        }
        grpc::Status Final;
        if (!Moving.Next(Index, Result, Until, Final)) return Final;
    }
}

TWatch::TWatch(TEtcdClient& Client, const std::string& Key, const std::string& End, std::int64_t Revision,
               bool DeletesOnly)
    : FClient(Client), FMember(Client.Current()),
      FProbeEvery(std::clamp<TClock::duration>(Client.Location().LeaseTime / 3, 1s, 10s)),
      FProbePatience(MemberPatience(Client.Location(), 0)) {
    const TMoxSignalsBlocked Blocked;
    FProbe.mutable_progress_request();
    Client.Prepare(FContext, TClock::time_point::max());
    // A member that loses its leader ends the watch, instead of keeping it
    // open without events while the rest of the cluster goes on.
    FContext.AddMetadata("hasleader", "true");
    etcdserverpb::WatchCreateRequest* Create = FRequest.mutable_create_request();
    Create->set_key(Key);
    Create->set_range_end(End);
    Create->set_start_revision(Revision);
    if (DeletesOnly) Create->add_filters(etcdserverpb::WatchCreateRequest::NOPUT);
    FStream = Client.FMembers[FMember]->Watch->PrepareAsyncWatch(&FContext, &FQueue);
    FStream->StartCall(reinterpret_cast<void*>(kStarted));
    FPending = 1;
}

TWatch::~TWatch() {
    const TMoxSignalsBlocked Blocked;
    FContext.TryCancel();
    void* Tag = nullptr;
    bool Ok = false;
    while (FPending > 0 && FQueue.Next(&Tag, &Ok)) --FPending;
    grpc::Status Ignored;
    FStream->Finish(&Ignored, reinterpret_cast<void*>(kFinished));
    FQueue.Next(&Tag, &Ok);
    FQueue.Shutdown();
    while (FQueue.Next(&Tag, &Ok)) {
    }
}

void TWatch::Handle(TTag Tag, bool Ok) {
    --FPending;
    if (!Ok) {
        FChanged = FBroken = true;  // the stream ended
        return;
    }
    switch (Tag) {
    case kStarted:
        FStream->Write(FRequest, reinterpret_cast<void*>(kWritten));
        FWriting = true;
        ++FPending;
        break;
    case kWritten:
        FWriting = false;
        FStream->Read(&FResponse, reinterpret_cast<void*>(kRead));
        ++FPending;
        break;
    case kProbed:
        FWriting = false;
        break;
    case kRead:
        // Any answer (created, progress, events) shows the member alive.
        FProbeDue = TClock::time_point::max();
        FNextProbe = TClock::now() + FProbeEvery;
        if (FResponse.canceled() || FResponse.compact_revision() != 0 || FResponse.events_size() > 0) {
            FChanged = true;
        } else {
            FStream->Read(&FResponse, reinterpret_cast<void*>(kRead));  // "created", progress
            ++FPending;
        }
        break;
    case kFinished:
        break;
    }
}

bool TWatch::Wait(TClock::time_point Until) {
    const TMoxSignalsBlocked Blocked;
    while (!FChanged && FPending > 0) {
        void* Tag = nullptr;
        bool Ok = false;
        const auto Next = std::min({Until, FWriting ? TClock::time_point::max() : FNextProbe, FProbeDue});
        const auto Deadline = Next <= TClock::now() ? std::chrono::system_clock::now() : WallDeadline(Next);
        const grpc::CompletionQueue::NextStatus Status = FQueue.AsyncNext(&Tag, &Ok, Deadline);
        if (Status == grpc::CompletionQueue::GOT_EVENT) {
            Handle(static_cast<TTag>(reinterpret_cast<std::intptr_t>(Tag)), Ok);
            if (FCancelled) break;
            if (FBroken && Until > TClock::now()) {
                // A member that ends watches at once: the next watch goes to
                // the next member, and a waiter does not spin against this one.
                FClient.MoveOn(FMember);
                std::this_thread::sleep_for(std::min<TClock::duration>(100ms, Until - TClock::now()));
            }
            continue;
        }
        if (Status != grpc::CompletionQueue::TIMEOUT) break;
        const auto Now = TClock::now();
        if (Now >= FProbeDue) {
            // The member hangs or is cut off: the waiter looks again
            // elsewhere.
            FChanged = FBroken = true;
            FContext.TryCancel();
            FClient.MoveOn(FMember);
            break;
        }
        if (Now >= FNextProbe && !FWriting) {
            FStream->Write(FProbe, reinterpret_cast<void*>(kProbed));
            FWriting = true;
            ++FPending;
            FNextProbe = TClock::time_point::max();
            FProbeDue = Now + FProbePatience;
            continue;
        }
        if (Now >= Until) break;
    }
    return FChanged || FPending == 0;
}

std::string TEtcdClient::UserForMessages() const {
    // A name in the location may be a password typed in the wrong place.
    return FLocation.UserInLocation ? std::string("the user named in the location") : FLocation.User;
}

std::string TEtcdClient::Describe(const grpc::Status& Failure) const {
    switch (Failure.error_code()) {
    case grpc::StatusCode::DEADLINE_EXCEEDED:
        return "no answer from the etcd cluster within " + SecondsText(FLocation.RequestTimeout) +
               " (its members hang, or it has lost its quorum)";
    case grpc::StatusCode::UNAVAILABLE:
        // Unary's summary is already a full sentence and gets no second prefix.
        if (Failure.error_message().rfind(kNoMemberAnswers, 0) == 0) return Failure.error_message();
        return "etcd cluster unavailable: " + Failure.error_message();
    case grpc::StatusCode::PERMISSION_DENIED:
    case grpc::StatusCode::UNAUTHENTICATED:
    // etcd reports a wrong name or password, and a missing user name, as INVALID_ARGUMENT, so it
    // belongs with the refusals.
    case grpc::StatusCode::INVALID_ARGUMENT:
        return "etcd refused access" + (FLocation.User.empty() ? std::string(" (no user set)") : " to " + UserForMessages()) +
               ": " + Failure.error_message();
    default:
        return "etcd: " + Failure.error_message();
    }
}

void TEtcdClient::Connect(const std::string& Prefix) {
    const TMoxSignalsBlocked Blocked;
    // Dial: every member's channel connects at once, and the first that
    // answers with a leader is used. Status needs no sign-in, so a refused
    // password is told apart from an unreachable cluster.
    const auto DialUntil = TClock::now() + FLocation.DialTimeout;
    for (const auto& Member : FMembers) Member->Channel->GetState(true);
    const auto AttemptLimit = std::max<TClock::duration>(250ms, FLocation.DialTimeout / 4);
    std::string LastProblem = "no answer";
    bool Found = false;
    while (!Found && TClock::now() < DialUntil) {
        for (std::size_t Index = 0; Index < FMembers.size() && !Found; ++Index) {
            grpc::ClientContext Context;
            Context.set_deadline(WallDeadline(std::min(DialUntil, TClock::now() + AttemptLimit)));
            etcdserverpb::StatusResponse Response;
            grpc::Status Result = FMembers[Index]->Maintenance->Status(&Context, etcdserverpb::StatusRequest(), &Response);
            if (Result.ok() && Response.leader() != 0) {
                FCurrent = Index;
                Found = true;
            } else if (Result.ok()) {
                LastProblem = FMembers[Index]->Endpoint + " has no leader (a cluster without quorum?)";
            } else if (Result.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED) {
                LastProblem = Result.error_message();
            }
        }
        if (!Found) std::this_thread::sleep_for(std::min<TClock::duration>(50ms, DialUntil - TClock::now()));
    }
    if (!Found && FLocation.Tls && FLocation.CertFile.empty() &&
        (LastProblem.find("Endpoint read failed") != std::string::npos ||
         LastProblem.find("certificate required") != std::string::npos)) {
        // The handshake went through on our side and the member then closed
        // the connection: what members do that let no client in without a
        // certificate of its own.
        LastProblem += "; the members closed the TLS connection, as members that accept no client without a "
                       "client certificate do, and none is set (cert=, key=)";
    }
    if (!Found) {
        throw EMoxLockerException("no etcd member reachable within " + SecondsText(FLocation.DialTimeout) + " (" +
                                  LastProblem + ")");
    }
    if (!FLocation.User.empty()) {
        grpc::Status Result = Authenticate(*FMembers[Current()], RequestDeadline());
        if (!Result.ok()) {
            throw EMoxLockerException("etcd sign-in as " + UserForMessages() + " failed: " + Result.error_message());
        }
    }
    // One linearizable read of the prefix: quorum, and permission to read.
    etcdserverpb::RangeRequest Request;
    Request.set_key(Prefix.empty() ? std::string(1, '\0') : Prefix);
    Request.set_range_end(PrefixEnd(Prefix));
    Request.set_count_only(true);
    Request.set_limit(1);
    etcdserverpb::RangeResponse Response;
    grpc::Status Result = Range(Request, &Response, RequestDeadline());
    if (!Result.ok()) throw EMoxLockerException(Describe(Result));
}

}  // namespace moxlocker_etcd

namespace moxlocker_etcd {

struct TKeyWatcher::TTag {
    enum TKind { kStarted, kWritten, kRead, kFinished, kAlarm };
    TStream* Stream;
    TKind Kind;
};

struct TKeyWatcher::TWatched {
    std::uint64_t Id = 0;
    std::string Prefix;
    std::string Key;
    std::int64_t CreateRevision = 0;
    std::function<void()> Gone;
    bool Told = false;
};

struct TKeyWatcher::TStream {
    std::string Prefix;
    bool Ending = false;  // cancelled: no further reads
    bool Finishing = false;
    int Pending = 0;      // its operations on the queue
    std::unique_ptr<grpc::ClientContext> Context;
    std::unique_ptr<grpc::ClientAsyncReaderWriter<etcdserverpb::WatchRequest, etcdserverpb::WatchResponse>> Call;
    etcdserverpb::WatchRequest Request;
    etcdserverpb::WatchResponse Response;
    grpc::Status Status;
    std::unique_ptr<grpc::Alarm> Alarm;
    TTag Started{this, TTag::kStarted};
    TTag Written{this, TTag::kWritten};
    TTag Read{this, TTag::kRead};
    TTag Finished{this, TTag::kFinished};
    TTag Alarmed{this, TTag::kAlarm};
};

TKeyWatcher::TKeyWatcher(TEtcdClient& Client) : FClient(Client) {}

TKeyWatcher::~TKeyWatcher() {
    const TMoxSignalsBlocked Blocked;
    grpc::Alarm Wake;
    {
        std::lock_guard<std::mutex> Lock(FMutex);
        FStopping = true;
        FWatched.clear();
        for (auto& [Prefix, Stream] : FStreams) {
            Stream->Ending = true;
            if (Stream->Context) Stream->Context->TryCancel();
            if (Stream->Alarm) Stream->Alarm->Cancel();
        }
        // Wakes the thread, which ends once every stream has drained.
        if (FThread.joinable()) Wake.Set(&FQueue, gpr_now(GPR_CLOCK_REALTIME), &Wake);
    }
    if (FThread.joinable()) FThread.join();
    FQueue.Shutdown();
    void* Tag = nullptr;
    bool Ok = false;
    while (FQueue.Next(&Tag, &Ok)) {
    }
}

std::uint64_t TKeyWatcher::Watch(const std::string& Prefix, const std::string& Key, std::int64_t CreateRevision,
                                 std::int64_t Revision, std::function<void()> Gone) {
    const TMoxSignalsBlocked Blocked;
    std::lock_guard<std::mutex> Lock(FMutex);
    auto Watched = std::make_shared<TWatched>();
    Watched->Id = FNext++;
    Watched->Prefix = Prefix;
    Watched->Key = Key;
    Watched->CreateRevision = CreateRevision;
    Watched->Gone = std::move(Gone);
    FWatched.emplace(Watched->Id, Watched);
    // A stream already open saw every deletion since it began, before this
    // key's take; one being made again reads this key too before it starts.
    std::unique_ptr<TStream>& Stream = FStreams[Prefix];
    if (!Stream) {
        Stream = std::make_unique<TStream>();
        Stream->Prefix = Prefix;
        Start(*Stream, Revision);
    }
    if (!FThread.joinable()) {
        FThread = std::thread([this] { Run(); });
        FThreadId = FThread.get_id();
    }
    return Watched->Id;
}

void TKeyWatcher::Forget(std::uint64_t Id) {
    {
        std::lock_guard<std::mutex> Lock(FMutex);
        FWatched.erase(Id);
    }
    if (std::this_thread::get_id() == FThreadId) return;
    // A Gone under way (it found the watch before it was erased) ends first.
    const std::lock_guard<std::mutex> Calls(FCallMutex);
}

void TKeyWatcher::Start(TStream& Stream, std::int64_t Revision) {
    Stream.Context = std::make_unique<grpc::ClientContext>();
    FClient.Prepare(*Stream.Context, TClock::time_point::max());
    // A member that loses its leader ends the watch rather than keep it
    // silent while the rest of the cluster deletes keys.
    Stream.Context->AddMetadata("hasleader", "true");
    etcdserverpb::WatchCreateRequest* Create = Stream.Request.mutable_create_request();
    Create->set_key(Stream.Prefix.empty() ? std::string(1, '\0') : Stream.Prefix);
    Create->set_range_end(PrefixEnd(Stream.Prefix));
    Create->set_start_revision(Revision);
    Create->clear_filters();
    Create->add_filters(etcdserverpb::WatchCreateRequest::NOPUT);
    Stream.Call = FClient.FMembers[FClient.Current()]->Watch->PrepareAsyncWatch(Stream.Context.get(), &FQueue);
    Stream.Ending = Stream.Finishing = false;
    Stream.Call->StartCall(&Stream.Started);
    Stream.Pending = 1;
}

void TKeyWatcher::Run() {
    void* Tag = nullptr;
    bool Ok = false;
    while (FQueue.Next(&Tag, &Ok)) {
        std::unique_lock<std::mutex> Lock(FMutex);
        bool Own = false;
        for (const auto& [Prefix, S] : FStreams) {
            Own = Own || Tag == &S->Started || Tag == &S->Written || Tag == &S->Read || Tag == &S->Finished ||
                  Tag == &S->Alarmed;
        }
        if (Own) {
            Lock.unlock();
            Handle(*static_cast<TTag*>(Tag), Ok);
            Lock.lock();
        }
        if (FStopping && std::all_of(FStreams.begin(), FStreams.end(), [](const auto& S) { return S.second->Pending == 0; })) {
            return;
        }
    }
}

void TKeyWatcher::Tell(std::vector<std::shared_ptr<TWatched>> Gone) {
    if (Gone.empty()) return;
    const std::lock_guard<std::mutex> Calls(FCallMutex);
    for (const std::shared_ptr<TWatched>& Watched : Gone) {
        {
            // Forgotten meanwhile: its Forget waits for this lock, and its
            // owner no longer wants to hear of it.
            std::lock_guard<std::mutex> Lock(FMutex);
            if (FWatched.count(Watched->Id) == 0) continue;
        }
        Watched->Gone();
    }
}

void TKeyWatcher::Handle(TTag& Tag, bool Ok) {
    TStream& Stream = *Tag.Stream;
    std::unique_lock<std::mutex> Lock(FMutex);
    --Stream.Pending;
    std::vector<std::shared_ptr<TWatched>> Gone;
    bool CheckNow = false;
    switch (Tag.Kind) {
    case TTag::kStarted:
        if (Ok && !Stream.Ending) {
            Stream.Call->Write(Stream.Request, &Stream.Written);
            ++Stream.Pending;
        } else {
            Stream.Ending = true;
        }
        break;
    case TTag::kWritten:
        if (Ok && !Stream.Ending) {
            Stream.Call->Read(&Stream.Response, &Stream.Read);
            ++Stream.Pending;
        } else {
            Stream.Ending = true;
        }
        break;
    case TTag::kRead:
        if (!Ok || Stream.Ending) {
            Stream.Ending = true;
            break;
        }
        for (const mvccpb::Event& Event : Stream.Response.events()) {
            if (Event.type() != mvccpb::Event::DELETE) continue;
            for (auto& [Id, Watched] : FWatched) {
                // A deletion of an earlier key of that name is none of this one's.
                if (!Watched->Told && Watched->Prefix == Stream.Prefix && Watched->Key == Event.kv().key() &&
                    Event.kv().mod_revision() > Watched->CreateRevision) {
                    Watched->Told = true;
                    Gone.push_back(Watched);
                }
            }
        }
        if (Stream.Response.canceled() || Stream.Response.compact_revision() != 0) {
            Stream.Ending = true;
            Stream.Context->TryCancel();
        } else {
            Stream.Call->Read(&Stream.Response, &Stream.Read);  // "created", progress, events
            ++Stream.Pending;
        }
        break;
    case TTag::kFinished:
        Stream.Call.reset();
        Stream.Context.reset();
        if (!FStopping) {
            // Looked at again after a moment, so that a member that ends
            // every watch at once is not spun on.
            Stream.Alarm = std::make_unique<grpc::Alarm>();
            Stream.Alarm->Set(&FQueue, WallDeadline(TClock::now() + 100ms), &Stream.Alarmed);
            ++Stream.Pending;
        }
        break;
    case TTag::kAlarm:
        CheckNow = Ok && !FStopping;
        break;
    }
    if (Stream.Ending && Stream.Call && Stream.Pending == 0 && !Stream.Finishing) {
        Stream.Finishing = true;
        Stream.Call->Finish(&Stream.Status, &Stream.Finished);
        ++Stream.Pending;
    }
    Lock.unlock();
    Tell(std::move(Gone));
    if (CheckNow) Check(Stream);
}

// A watch that ended: every key watched under it is read, and told of when
// it is gone; the new watch starts after the first of those reads, so that
// no deletion between them and it is missed.
void TKeyWatcher::Check(TStream& Stream) {
    std::vector<std::shared_ptr<TWatched>> Watched;
    {
        std::lock_guard<std::mutex> Lock(FMutex);
        for (const auto& [Id, Each] : FWatched) {
            if (Each->Prefix == Stream.Prefix && !Each->Told) Watched.push_back(Each);
        }
    }
    std::int64_t From = 0;
    std::vector<std::shared_ptr<TWatched>> Gone;
    bool Failed = false;
    for (const std::shared_ptr<TWatched>& Each : Watched) {
        etcdserverpb::RangeRequest Request;
        Request.set_key(Each->Key);
        Request.set_keys_only(true);
        etcdserverpb::RangeResponse Response;
        if (!FClient.Range(Request, &Response, FClient.RequestDeadline()).ok()) {
            Failed = true;
            break;
        }
        if (From == 0) From = Response.header().revision() + 1;
        if (Response.kvs_size() == 0 || Response.kvs(0).create_revision() != Each->CreateRevision) Gone.push_back(Each);
    }
    if (!Failed && From == 0) {
        // Nothing watched here now: the watch starts from the present.
        etcdserverpb::RangeRequest Request;
        Request.set_key(Stream.Prefix.empty() ? std::string(1, '\0') : Stream.Prefix);
        Request.set_count_only(true);
        etcdserverpb::RangeResponse Response;
        Failed = !FClient.Range(Request, &Response, FClient.RequestDeadline()).ok();
        From = Response.header().revision() + 1;
    }
    {
        std::lock_guard<std::mutex> Lock(FMutex);
        for (const std::shared_ptr<TWatched>& Each : Gone) Each->Told = true;
        if (FStopping) {
            // Nothing more on the queue for it: the thread may end.
        } else if (Failed) {
            Stream.Alarm = std::make_unique<grpc::Alarm>();
            Stream.Alarm->Set(&FQueue, WallDeadline(TClock::now() + 500ms), &Stream.Alarmed);
            ++Stream.Pending;
        } else {
            Start(Stream, From);
        }
    }
    Tell(std::move(Gone));
}

}  // namespace moxlocker_etcd
