// Who this computer is, for files that several computers of one user share: the name the user gave it
// and a stable identifier of the machine for this application. The Linux implementation reads
// /etc/machine-info and /etc/machine-id; tests give other machines.
#pragma once

#include <string>

namespace talvora::platform {

class Identity {
public:
    virtual ~Identity() = default;
    // The computer's name as the user set it, else the host name; empty when neither is known.
    virtual std::string computer_name() const = 0;
    // The machine's identifier for this application as a UUID text (8-4-4-4-12 upper-case hexadecimal
    // digits); the same on every call and run, different for other machines, and not the system's own
    // machine id. Empty when the machine has none.
    virtual std::string machine_uuid() const = 0;
};

}  // namespace talvora::platform
