// Front end of `zelk payment admission issue`: not part of this build yet.
#include "zelk/cli/commands.h"

namespace zelk::cli {

int run_payment_admission_issue(const PaymentAdmissionIssueArgs& args, Io& io) { return command_not_available("payment admission issue", io); }

}  // namespace zelk::cli
