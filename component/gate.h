// The component's serialization gate: one host gate per process, taken by the outermost
// operation of a thread and given back by it.
//
// Invariants:
//  1. The nesting count in a thread's CMPThreadBlock is the number of takes on that thread not
//     yet given back; only that thread touches it.
//  2. The host gate is held by a thread exactly while its count is above 0. A take that the host
//     refuses leaves the count as it was, so the operation gives nothing back for it.
//  3. Only the take that raises the count from 0 and the give-back that lowers it to 0 reach the
//     host.
#ifndef QX7SEC_COMPONENT_GATE_H_
#define QX7SEC_COMPONENT_GATE_H_

#include "qx7sec/codes.h"
#include "qx7sec/host_blocks.h"

// Takes the gate (nested).
SEC_RC SecIntCloseGate(QX7HostThreadBlock* thread, SECProcessBlock* process);
// Gives it back (nested); a count of 0 or less is left alone and succeeds.
SEC_RC SecIntOpenGate(QX7HostThreadBlock* thread, SECProcessBlock* process);

// The same two for an operation's own frame. When `quiet` (no trace bit asks for the report of a
// success) they do their work without an internal frame of their own, which then shows nothing;
// a failure still runs the internal operation, so that its report and the error area are those
// of SecIntCloseGate or SecIntOpenGate. The host is asked once either way.
SEC_RC SecIntTakeGate(QX7HostThreadBlock* thread, SECProcessBlock* process, bool quiet);
SEC_RC SecIntGiveGate(QX7HostThreadBlock* thread, SECProcessBlock* process, bool quiet);

#endif  // QX7SEC_COMPONENT_GATE_H_
