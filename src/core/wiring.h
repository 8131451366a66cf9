// The one place that wires the modules: every table of operations a lower module calls upwards
// (or across) is filled here, and the service's own device operations table is defined here.
// A lower module keeps its table's type, the accessor its code reads and a test setter; none of
// them knows who fills it.
#pragma once

// Installs every table (SysLinks, LteLinks, ConfigLinks, FactoryLinks, UnitLinks with its
// sources and ports, CloudLinks, LpmLinks, OtaLinks, the host's MotionHostOps); the first step of
// all_init.
void install_links();

// Hands the bike bus the library push (the update orders' handler). Until then the bus ignores a
// push; the start-up calls it right after the update module's start-up step, never before.
void install_update_push();
