// A test's view of the requests the store sends to the cluster: a function
// called just before each request goes out and just after its answer (or
// failure) came back, on the thread that made it. Tests that kill a process
// at a chosen request set it before the process makes a locker; programs
// leave it null. Reached only by linking the store statically.
#pragma once

namespace moxlocker_etcd {

using TCallSeam = void (*)(bool After);
extern TCallSeam gCallSeam;

}  // namespace moxlocker_etcd
