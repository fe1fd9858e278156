// The hangup fault's policy for the host's line, beside the null-modem that carries it out:
// the line goes, the link names nothing while it is down, what the simulator sends meanwhile is
// lost, and after its time a new line comes, behind the link when there is one (whatever its
// number), else under the old name. The null-modem has the mechanism (close, make again); this
// says when, and what the host is given first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "plumbing/byte_relay.h"
#include "tools/gatewaysim-run/line/fault_layer.h"
#include "tools/gatewaysim-run/line/null_modem.h"

// Points the --link at `target`, and says it when it cannot; empty without --link. Called on
// the relay's thread, while the run may be removing the link.
using RepointLink = std::function<void(const std::string& target)>;

// What the link points at while a hangup fault holds the line down: a path that opens nothing.
inline constexpr const char* kLineDown = "/dev/gatewaysim-run-line-is-down";

// On the thread of the direction the fault is on, which holds the other (a line that is down
// carries nothing either way): the host's line goes and, after `ms` unless that is -1, a new one
// comes. What the simulator sends meanwhile is read, thrown away and counted in `lostWhileDown`.
// False when the relay is to stop.
bool HangUpHostLine(NullModem& modem, const RepointLink& repoint, long ms, const WriteContext& pass,
                    std::uint64_t& lostWhileDown);

// Before a hangup, the host has a moment to take what it was sent: what it left unread.
std::size_t WaitForHostToTake(const NullModem& modem, const WriteContext& pass);

// The fault layer's hang-ups, carried out on `modem` by the two above.
HostLineActions HostLineHangUps(NullModem& modem, RepointLink repoint);
