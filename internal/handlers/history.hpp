// HistoryRoutes: the pages of the kept versions (models::HistoryStore).
//
//   GET  /qa/history?id=N      the versions of pair N, newest first (action,
//                              time, who); with &from=A&to=B, versions A and
//                              B of it side by side, the changed words
//                              marked; each old version with a "Restore
//                              this version" form
//   POST /qa/history/restore   restores the version of the form field
//                              "version", then 303 to its pair's history
//   GET  /qa/trash             the trashed pairs, latest deletion first
//                              (kHistoryShown a page; &before=V the next)
//   POST /qa/trash/restore     restores the trashed pair whose deletion is
//                              the field "version", then 303 to /qa/trash
//   GET  /qa/trash/delete?id=N asks to confirm; POST removes pair N's
//                              history for good, then 303 to /qa/trash
//   GET  /qa/trash/empty       asks to confirm; POST removes every trashed
//                              pair's history, then 303 to /qa/trash
//   GET  /qa/activity          the latest changes across all pairs, newest
//                              first, kHistoryShown a page; filtered by
//                              "account" (a name, exactly), "from" and "to"
//                              (YYYY-MM-DD, UTC, both days included);
//                              &before=V the next page
//
// Every route sits behind guards.Manage: editors once accounts exist,
// everyone while none do; readers never see them. Each store call runs under
// a 5-second deadline from the request's context. A pair with no version and
// not stored, versions that are not the pair's, or an id that is no number:
// 404 "404 page not found"; a restore of a version that no longer exists:
// 404 too. A date that is no date re-renders the activity page with the
// error. A failure of the store is 500 with its text; a form that cannot be
// read is 400 "invalid form". A restore names the signed-in account.
#pragma once

#include <memory>

#include "internal/handlers/common.hpp"
#include "internal/models/history.hpp"
#include "lib/http/handler.hpp"
#include "lib/http/router.hpp"

namespace veldrin::handlers {

inline constexpr int64_t kHistoryShown = 100;

class HistoryRoutes {
 public:
  std::shared_ptr<const TemplateRenderer> Renderer;
  std::shared_ptr<const models::HistoryStore> Store;

  http::Task<void> History(http::ResponseWriter& w, http::Request& r) const;
  http::Task<void> Restore(http::ResponseWriter& w, http::Request& r) const;
  http::Task<void> Trash(http::ResponseWriter& w, http::Request& r) const;
  http::Task<void> TrashRestore(http::ResponseWriter& w, http::Request& r) const;
  http::Task<void> DeleteForeverConfirm(http::ResponseWriter& w, http::Request& r) const;
  http::Task<void> DeleteForever(http::ResponseWriter& w, http::Request& r) const;
  http::Task<void> EmptyTrashConfirm(http::ResponseWriter& w, http::Request& r) const;
  http::Task<void> EmptyTrash(http::ResponseWriter& w, http::Request& r) const;
  http::Task<void> Activity(http::ResponseWriter& w, http::Request& r) const;

  // Registers the routes behind the method gate and guards.Manage. The
  // group must outlive the router.
  static void Register(http::Router& router, std::shared_ptr<const HistoryRoutes> routes,
                       const Guards& guards = {});

 private:
  http::Task<void> restore(http::ResponseWriter& w, http::Request& r, bool toTrash) const;
};

}  // namespace veldrin::handlers
