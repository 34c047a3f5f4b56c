#include "cluster/shared_records.h"

#include <algorithm>

namespace ombrix::cluster {
namespace {

StoreStatus Missing(std::string_view op, const std::filesystem::path& file) {
  return {StoreErrc::kNotFound, std::string(op) + " " + file.string() + ": no such record"};
}

StoreStatus Failed(std::string_view op, const std::filesystem::path& file, const std::exception& e) {
  return {StoreErrc::kIo, std::string(op) + " " + file.string() + ": " + e.what()};
}

}  // namespace

std::optional<SharedRecords::Key> SharedRecords::KeyOf(const std::filesystem::path& file) const {
  std::filesystem::path relative = file.lexically_normal().lexically_relative(root_);
  if (relative.empty() || *relative.begin() == ".." || !relative.has_filename()) return std::nullopt;
  return Key{relative.parent_path().generic_string(), relative.filename().string()};
}

StoreStatus SharedRecords::Write(const std::filesystem::path& file, std::string_view sealed) const {
  std::optional<Key> key = KeyOf(file);
  if (!key) return {StoreErrc::kIo, "write " + file.string() + ": not below the configuration directory"};
  try {
    db_.pool().With([&](PgConnection& conn) {
      return conn.Exec(
          "INSERT INTO ombrix_records (folder, name, sealed) VALUES ($1, $2, $3) "
          "ON CONFLICT (folder, name) DO UPDATE SET sealed = EXCLUDED.sealed",
          {key->folder, key->name, PgParam::Bytes(std::string(sealed))});
    });
    return {};
  } catch (const std::exception& e) {
    return Failed("write", file, e);
  }
}

StoreResult<std::string> SharedRecords::Read(const std::filesystem::path& file) const {
  std::optional<Key> key = KeyOf(file);
  if (!key) return Missing("open", file);
  try {
    PgResult rows = db_.pool().With([&](PgConnection& conn) {
      return conn.Exec("SELECT sealed FROM ombrix_records WHERE folder = $1 AND name = $2",
                       {key->folder, key->name});
    });
    if (rows.Rows() == 0) return Missing("open", file);
    return rows.Bytes(0, 0);
  } catch (const std::exception& e) {
    return Failed("read", file, e);
  }
}

StoreResult<std::vector<std::filesystem::path>> SharedRecords::List(
    const std::filesystem::path& folder, const std::function<bool(std::string_view)>& is_record_name) const {
  // The folder as a record path of its own: the last component is the folder's name.
  std::optional<Key> key = KeyOf(folder / "x");
  if (!key) return std::vector<std::filesystem::path>{};
  try {
    PgResult rows = db_.pool().With([&](PgConnection& conn) {
      return conn.Exec("SELECT name FROM ombrix_records WHERE folder = $1", {key->folder});
    });
    std::vector<std::filesystem::path> files;
    for (int row = 0; row < rows.Rows(); ++row) {
      std::string name = rows.Text(row, 0);
      if (is_record_name(name)) files.push_back(folder / name);
    }
    std::sort(files.begin(), files.end());
    return files;
  } catch (const std::exception& e) {
    return StoreStatus(Failed("open", folder, e));
  }
}

StoreStatus SharedRecords::Remove(const std::filesystem::path& file) const {
  std::optional<Key> key = KeyOf(file);
  if (!key) return Missing("remove", file);
  try {
    PgResult deleted = db_.pool().With([&](PgConnection& conn) {
      return conn.Exec("DELETE FROM ombrix_records WHERE folder = $1 AND name = $2",
                       {key->folder, key->name});
    });
    if (deleted.Affected() == 0) return Missing("remove", file);
    return {};
  } catch (const std::exception& e) {
    return Failed("remove", file, e);
  }
}

bool SharedRecords::Exists(const std::filesystem::path& file) const {
  std::optional<Key> key = KeyOf(file);
  if (!key) return false;
  try {
    PgResult rows = db_.pool().With([&](PgConnection& conn) {
      return conn.Exec("SELECT 1 FROM ombrix_records WHERE folder = $1 AND name = $2",
                       {key->folder, key->name});
    });
    return rows.Rows() > 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace ombrix::cluster
