// Front end of `zelk list`: lists the workspace in the process's working
// directory; every failure is "zelk: {}" with status 1, in JSON mode too.

#include "zelk/cli/commands.h"
#include "zelk/workspace/list.h"

namespace zelk::cli {

namespace {

// A command line without a kind asks for everything. The switch has no default label, so a
// compiler can warn when a new enumerator is not mapped.
workspace::ListRequestedKind requested_kind(ListKind kind) {
  using R = workspace::ListRequestedKind;
  switch (kind) {
    case ListKind::kNone:
      return R::kAll;
    case ListKind::kTools:
      return R::kTools;
    case ListKind::kSkills:
      return R::kSkills;
    case ListKind::kGraphs:
      return R::kGraphs;
    case ListKind::kPackets:
      return R::kPackets;
    case ListKind::kOverlays:
      return R::kOverlays;
  }
  // Reached only by a value outside the named enumerators, which then lists everything.
  return R::kAll;
}

// Translates the filter in the same way; an unnamed value falls back to no filtering.
workspace::ListStatusFilter status_filter(ListFilter filter) {
  switch (filter) {
    case ListFilter::kNone:
      return workspace::ListStatusFilter::kNone;
    case ListFilter::kOkOnly:
      return workspace::ListStatusFilter::kOkOnly;
    case ListFilter::kInvalidOnly:
      return workspace::ListStatusFilter::kInvalidOnly;
  }
  return workspace::ListStatusFilter::kNone;
}

}  // namespace

int run_list(const ListArgs& args, Io& io) {
  auto cwd = io.working_directory();
  // The reason is already on standard error, so printing here would report it twice.
  if (!cwd) return 1;
  const workspace::ListOptions options{args.json, status_filter(args.filter), requested_kind(args.kind)};
  auto output = workspace::render_list_output(options, *cwd);
  if (!output) {
    io.print_error(output.error().message());
    return 1;
  }
  return io.write_out(*output) ? 0 : 1;
}

}  // namespace zelk::cli
