/*
 * Builds one sentence clause by clause: key and pid are given every time, while an empty program,
 * user or host, or a time not above zero, drops its clause.
 */
#include "HolderText.h"

std::string DescribeHolder(const std::string& Key, const TMoxHolder& Holder, bool Shared, std::time_t Now) {
    std::string Text = Key + (Shared ? " is held shared by pid " : " is held by pid ") + std::to_string(Holder.Pid);
    if (!Holder.Program.empty()) Text += " (" + Holder.Program + ")";
    if (!Holder.User.empty()) Text += " of " + Holder.User;
    if (!Holder.Host.empty()) Text += " on host " + Holder.Host;
    if (Holder.Since > 0) {
        const std::time_t Since = static_cast<std::time_t>(Holder.Since);
        struct tm Taken, Today;
        char Clock[32];
        // The _r forms fill separate structs; localtime may reuse one static struct, and both days
        // would then compare equal.
        if (::localtime_r(&Since, &Taken) != nullptr && ::localtime_r(&Now, &Today) != nullptr) {
            // A bare clock time from another day reads as today's.
            const bool SameDay = Taken.tm_year == Today.tm_year && Taken.tm_yday == Today.tm_yday;
            // A dated time takes 19 characters plus the terminator; on 0 the content of Clock is
            // undefined, so it is not appended.
            if (std::strftime(Clock, sizeof Clock, SameDay ? "%H:%M:%S" : "%Y-%m-%d %H:%M:%S", &Taken) > 0) {
                Text += std::string(" since ") + Clock;
            }
        }
    }
    if (!Holder.Verified) Text += " (as its record says; not checked from here)";
    return Text;
}
