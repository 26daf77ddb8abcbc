// The program allocates through jemalloc (linked into it by the top-level CMakeLists.txt), and
// jemalloc reads these settings at its first allocation.
//
// A transfer allocates on one I/O or blocking thread and frees on another, many times per file
// of a folder: glibc's malloc either gives every thread an arena of its own, each keeping the
// holes of what it served, or one arena whose lock all of them wait on. jemalloc's per-thread
// caches take those frees without a lock, so one arena behind them holds what is in flight (two
// let a folder's peak wander 8 MiB higher). Pages freed after a burst go back to the system
// within a quarter of a second.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "narenas:1,dirty_decay_ms:250,muzzy_decay_ms:0";
}
