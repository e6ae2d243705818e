/*
 * Decides what a request to close the window leads to and words the question for the one case that
 * needs the user.
 */
#include "app/closing.h"

#include "shell/shell.h"

namespace velkaris::app {

// The icon is looked at first, so an earlier answer counts only while the window cannot hide.
CloseStep DecideClose(bool canHide, CloseChoice chosen) {
  if (canHide) return CloseStep::Hide;
  switch (chosen) {
    case CloseChoice::Quit: return CloseStep::Quit;
    case CloseChoice::KeepRunning: return CloseStep::Minimise;
    case CloseChoice::None: break;
  }
  // No answer yet: the result stays Ask until the caller passes a choice.
  return CloseStep::Ask;
}

// The match is exact, so "tr-TR" gets the English text.
shell::Question CloseQuestion(std::string_view language) {
  if (language == "tr")
    return {"Velkaris kapatılıyor",
            "Bu masaüstünde bildirim alanı simgesi yok, bu yüzden gizlenen pencere geri getirilemez. "
            "Pencereyi kapatmak Velkaris'ten çıkar: eşitleme, program yeniden açılana kadar durur.",
            "Çı_k", "Küçült ve çalışmaya _devam et"};
  return {"Closing Velkaris",
          "This desktop has no notification area icon, so a hidden window could not be brought back. "
          "Closing the window quits Velkaris: syncing stops until you start it again.",
          "_Quit", "_Keep running minimised"};
}

}  // namespace velkaris::app
