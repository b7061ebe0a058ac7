// Which modules a run over several modules works on, and in which groups: the modules named
// with -d (or every module found, for "-d all"), each reached directly or through the router
// of -r. Modules behind one router share its link and its bus, so they form one group whose
// modules are worked on one at a time; the router itself, when named, joins that group last
// (its restart would cut its bus off from the others).
#ifndef UPDATER_RACK_PLAN_H
#define UPDATER_RACK_PLAN_H

#include "DeviceInfo.h"
#include "UpdateJournal.h"

#include <cstdint>
#include <string>
#include <vector>

struct RackModule {
    uint32_t serialNumber = 0;
    uint32_t routerSerialNumber = 0; // 0: reached directly
    uint8_t busAddress = 0;          // behind a router: its module address (0: not known)
    uint32_t group = 0;              // modules of one group run one after another
    std::string model;               // as discovered; empty when not known
};

struct RackPlan {
    std::vector<RackModule> modules;
    // Modules found that answer with the loader serial number: left out of "all", since
    // several can share it; a user names one with -d to update it.
    std::vector<uint32_t> leftOut;
};

// The plan of a run. named: the -d serial numbers in order (ignored when all); found: what a
// discovery over the chosen transport listed (used when all, and for the models); router:
// the -r serial number (0: none) and bus: what its bus listed. With a router, a named module
// on its bus is reached through it and any other directly.
RackPlan MakeRackPlan(const std::vector<uint32_t>& named, bool all, uint32_t router,
                      const std::vector<DeviceInfo>& found, const std::vector<DeviceInfo>& bus);

// For "all" without a router: a loader found where exactly one interrupted update's journal
// left its module joins the plan as that module (its update is finished), and leaves
// leftOut when every loader found was so taken. Modules of no journal are never added.
void AddInterruptedModules(RackPlan& plan, const std::vector<DeviceInfo>& found,
                           const std::vector<UpdateJournal>& journals);

// Why the firmware file at path cannot be given for several modules: only a generic image
// (the serial number written in for each module) can. Empty when it can, and when the file
// cannot be read (the update of each module then says why).
std::string GenericFileRefusal(const std::string& path);

// A plan's lines for people, for example "40F5849A  through router D272031D (bus address 6)".
std::vector<std::string> DescribeRackPlan(const RackPlan& plan, unsigned jobs);

// How many modules are worked on at once: the -j value (0: the default, every module up to
// 8), never more than there are modules, at least 1.
unsigned RackJobs(unsigned asked, size_t modules);

#endif
