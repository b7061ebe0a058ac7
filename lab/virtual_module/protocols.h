// The module side of the object protocol, one installer per file: each adds its handlers
// (and timed work) to the module.
#ifndef VM_PROTOCOLS_H
#define VM_PROTOCOLS_H

namespace vm {

class Module;

void installSystemEntity(Module& module);  // command 3, and the entity store (command 92)
void installInfo(Module& module);          // information queries (73) and the debug echo (23)
void installI2c(Module& module);           // the I2C entity (command 8)
void installStreams(Module& module);       // stream control (93) and the samples it asks for
void installScratchEntity(Module& module); // the lab's scratch entity (0xF2)
void installUpgrade(Module& module);       // the upgrade protocol (95)
void installStoreSlots(Module& module);    // store slots (4)
void installFactoryData(Module& module);   // factory data (94)

} // namespace vm

#endif
