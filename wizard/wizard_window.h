#pragma once
#include <QString>

#include "jobs/job_host.h"

namespace lumo {

// The wizard's window as its steps drive it: the job host and the window steps the wizard's own
// job endings take. Every call may come from any thread; it is carried out on the
// user-interface thread while the caller waits until it has run.
class WizardWindow : public JobHost {
 public:
  // Makes page `tbsheet` the visible page.
  virtual void show_page() = 0;
  // Sends the wizard back to page 1 through the page-9 step of the Next handler.
  virtual void restart_wizard() = 0;
  // Buttons: 1 Back, 2 Next, 3 Exit.
  virtual void enable_button(int button, bool enabled) = 0;
  virtual void set_button_caption(int button, const QString& caption) = 0;
};

}  // namespace lumo
