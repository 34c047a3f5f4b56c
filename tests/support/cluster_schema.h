// A fresh, private schema in the PostgreSQL peer for one cluster test: its connection
// string sets the search path, so the cluster's tables and notification channels of one
// test never meet those of another test or another run. Dropped with everything in it
// at the end.
#pragma once

#include <random>
#include <string>

#include "cluster/pg.h"
#include "support/peers.h"

namespace ombrix::testing {

class ClusterSchema {
 public:
  explicit ClusterSchema(const PostgresPeer& peer) : admin_url_(peer.url()) {
    std::random_device random;
    name_ = "t" + std::to_string(random()) + std::to_string(random());
    cluster::PgConnection conn(admin_url_, std::chrono::seconds(10));
    conn.Exec("CREATE SCHEMA " + name_);
  }
  ~ClusterSchema() {
    try {
      cluster::PgConnection conn(admin_url_, std::chrono::seconds(10));
      conn.Exec("DROP SCHEMA " + name_ + " CASCADE");
    } catch (const cluster::PgError&) {  // the peer is gone: nothing left to clean
    }
  }
  ClusterSchema(const ClusterSchema&) = delete;
  ClusterSchema& operator=(const ClusterSchema&) = delete;

  // The `cluster` setting of a node in this schema.
  std::string conninfo() const { return admin_url_ + "&options=-csearch_path%3D" + name_; }
  const std::string& name() const { return name_; }

 private:
  std::string admin_url_;
  std::string name_;
};

}  // namespace ombrix::testing
