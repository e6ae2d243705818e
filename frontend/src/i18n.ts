// The settings view speaks Turkish or English; every other screen is Turkish only.

export type Lang = 'tr' | 'en';

const texts = {
  title: { tr: 'Ayarlar', en: 'Settings' },
  deviceName: { tr: 'Cihaz Adı', en: 'Device Name' },
  deviceNamePlaceholder: { tr: 'Cihaz adı girin', en: 'Enter device name' },
  save: { tr: 'Kaydet', en: 'Save' },
  theme: { tr: 'Tema', en: 'Theme' },
  themeLight: { tr: 'Açık', en: 'Light' },
  themeDark: { tr: 'Koyu', en: 'Dark' },
  themeSystem: { tr: 'Sistem', en: 'System' },
  language: { tr: 'Dil', en: 'Language' },
  check: { tr: 'Güncelleme kontrol et', en: 'Check for updates' },
  checking: { tr: 'Kontrol ediliyor...', en: 'Checking...' },
  checkFailed: { tr: 'Güncelleme kontrolü başarısız: ', en: 'Update check failed: ' },
  upToDatePre: { tr: 'En güncel sürüm kullanılıyor (v', en: "You're up to date (v" },
  upToDatePost: { tr: ')', en: ')' },
  updateFound: { tr: 'Yeni sürüm mevcut', en: 'New version available' },
  apply: { tr: 'Güncelle ve yeniden başlat', en: 'Update and restart' },
  applying: { tr: 'Güncelleniyor...', en: 'Updating...' },
  appliedPre: { tr: 'v', en: 'Updated to v' },
  appliedPost: { tr: ' sürümüne güncellendi! Yeniden başlatılıyor...', en: '! Restarting...' },
  applyFailed: { tr: 'Güncelleme başarısız: ', en: 'Update failed: ' },
  quit: { tr: 'Uygulamadan Çıkış Yap', en: 'Quit Application' },
  quitHint: {
    tr: 'Pencereyi kapatmak uygulamayı sistem tepsisine küçültür.',
    en: 'Closing the window minimizes to system tray.',
  },
} as const;

export type TextKey = keyof typeof texts;

export function t(lang: Lang, key: TextKey): string {
  return texts[key][lang];
}

export function asLang(code: unknown): Lang {
  return code === 'tr' ? 'tr' : 'en';
}
