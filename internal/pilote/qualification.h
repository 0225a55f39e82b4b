// What the qualifier command's process sets for its run, beside the run itself
// (qualification.cpp).
#pragma once

namespace sorvane::pilote {

// From now on, the heap that serves the calling thread, and that of each
// qualification worker as it starts, are marked for the kernel to back with
// huge pages (best effort). A worker touches a few MiB of fresh heap for the
// texts it reads, and each 4 KiB page touched first is a page fault that takes
// the process's memory map: with eight workers, twice as many faults as with
// one took a tenth of the run's processor time. A few blocks are kept out of use
// and the pages stay with the heaps until the process ends: for a process that
// ends with its run, as the qualifier command's.
void TasEnGrandesPages();

}  // namespace sorvane::pilote
