// The program's memory allocator is jemalloc (linked in, it replaces
// malloc and operator new for the whole process); this is its start-up
// configuration, read once before the first allocation.
//
// Transparent huge pages for its heaps: a large FETCH collected into records
// fills hundreds of megabytes of fresh memory, and with 4 KiB pages the
// kernel's page faults cost about as much as reading and parsing the
// replies; with 2 MiB pages there are some 20 times fewer. The price is a
// few megabytes more resident memory for a small heap.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "thp:always,metadata_thp:always";
}
