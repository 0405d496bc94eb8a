#pragma once
// A SQLite VFS for tests that cut the record as a power cut would, without
// root or kernel tools. While an instance lives it is the process's default
// VFS, so every sqlite3_open_v2 without a VFS name goes through it, and it
// passes each call on to the VFS that was the default before. For each
// database, rollback journal and WAL file it keeps what a power cut would
// lose: the bytes each write or truncation since the file's last sync
// replaced, and the file's size at that sync. Cut() puts those back, as
// though the machine had lost power; the files of connections opened before
// then are dead: their writes, truncations, syncs and deletions succeed
// without touching the disk (reads still pass), so closing such a connection
// changes nothing. Close every connection opened before a Cut before the
// next connection opens the database: SQLite shares its locks and wal-index
// between the connections of one process. Connections opened after a Cut
// work on the disk as it left it and are tracked for the next Cut.
//
// Limits: directory entries are taken as durable (a file created and never
// synced stays, cut back to size 0; a deleted one stays deleted); the -shm
// file is not tracked, since SQLite rebuilds the wal-index from the WAL when
// it recovers; memory mapping is refused (xFetch hands out no mapping, so
// SQLite reads through xRead instead).
//
// One instance at a time; any thread may call it, SQLite's included.

#include <cstdint>
#include <memory>

namespace velt::testutil {

class PowerCutVfs {
 public:
  // Registers the VFS "power-cut" as the default. The VFS that was the
  // default must stay registered until this goes.
  PowerCutVfs();
  // Unregisters it; the previous default is the default again. Every file
  // opened through it must be closed by then.
  ~PowerCutVfs();
  PowerCutVfs(const PowerCutVfs&) = delete;
  PowerCutVfs& operator=(const PowerCutVfs&) = delete;

  // Puts every tracked file back as it was at its last sync and makes the
  // files open now dead. A file that cannot be put back fails the test.
  void Cut();
  // True from a Cut until every file opened before it has been closed.
  bool Dead() const;
  // The xSync calls, and the bytes of the xWrite calls, that reached the
  // disk.
  int Syncs() const;
  std::uint64_t BytesWritten() const;

 private:
  struct State;
  std::unique_ptr<State> state;
};

}  // namespace velt::testutil
