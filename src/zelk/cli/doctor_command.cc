// Front end of `zelk doctor`: not part of this build yet.
#include "zelk/cli/commands.h"

namespace zelk::cli {

int run_doctor(const DoctorArgs& args, Io& io) { return command_not_available("doctor", io); }

}  // namespace zelk::cli
