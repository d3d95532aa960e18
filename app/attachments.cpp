#include "app/attachments.h"

namespace app {

void saveAttachment(PageHost& host, const core::Attachment& att) {
  host.toast("Speichern von „" + att.Name + "“ ist noch nicht möglich");
}

}  // namespace app
