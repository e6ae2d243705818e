// The settings view speaks Turkish or English; every other screen is Turkish only
// and reads the Turkish column of the folder texts below.

export type Lang = 'tr' | 'en';

const texts = {
  title: { tr: 'Ayarlar', en: 'Settings' },
  deviceName: { tr: 'Cihaz Adı', en: 'Device Name' },
  deviceNamePlaceholder: { tr: 'Cihaz adı girin', en: 'Enter device name' },
  save: { tr: 'Kaydet', en: 'Save' },
  limits: { tr: 'Hız Sınırları', en: 'Bandwidth Limits' },
  uploadLimit: { tr: 'Gönderme (KB/s)', en: 'Upload (KB/s)' },
  downloadLimit: { tr: 'İndirme (KB/s)', en: 'Download (KB/s)' },
  setLimits: { tr: 'Uygula', en: 'Apply' },
  limitsHint: {
    tr: '0 sınırsız demektir. Yerel ağdaki cihazlar sınırlanmaz.',
    en: '0 means no limit. Devices on the local network are not limited.',
  },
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

  // folder screens
  problemMarkerMissing: { tr: 'Klasör işareti eksik: disk takılı mı?', en: 'folder marker missing: is the disk mounted?' },
  problemPathRefused: {
    tr: 'Bu klasör yoluna izin verilmiyor: veri dizininin ya da başka bir klasörün içinde',
    en: 'folder path not allowed: it lies inside the data directory or another folder',
  },
  problemDiskFull: { tr: 'Yeterli boş disk alanı yok', en: 'not enough free disk space' },
  problemOther: { tr: 'Klasör eşitlenemiyor', en: 'folder cannot be synced' },
  localChangeOne: { tr: ' yerel değişiklik', en: ' local change' },
  localChangeMany: { tr: ' yerel değişiklik', en: ' local changes' },
  localChangesHint: {
    tr: 'Salt okunur klasördeki bu değişiklikler eşlere gönderilmez.',
    en: 'Changes in a read-only folder are not sent to peers.',
  },
  kindModified: { tr: 'değiştirildi', en: 'modified' },
  kindCreated: { tr: 'eklendi', en: 'created' },
  kindDeleted: { tr: 'silindi', en: 'deleted' },
  revert: { tr: 'Geri al', en: 'Revert' },
  revertConfirm: {
    tr: 'Değiştirilen ve eklenen dosyalar sürümlere taşınacak, klasör eşlerden gelen son haline dönecek.',
    en: 'Modified and created files go to the versions, and the folder returns to its last state from peers.',
  },
  revertYes: { tr: 'Evet, geri al', en: 'Yes, revert' },
  reverting: { tr: 'Geri alınıyor...', en: 'Reverting...' },
  revertFailed: { tr: 'Geri alınamadı: ', en: 'Revert failed: ' },
  cancel: { tr: 'Vazgeç', en: 'Cancel' },
  versions: { tr: 'Sürümler', en: 'Versions' },
  noVersions: { tr: 'Henüz sürüm yok', en: 'No versions yet' },
  keptAt: { tr: 'Saklandı: ', en: 'Kept: ' },
  restore: { tr: 'Geri yükle', en: 'Restore' },
  restoring: { tr: 'Geri yükleniyor...', en: 'Restoring...' },
  restoreFailed: { tr: 'Geri yüklenemedi: ', en: 'Restore failed: ' },
  shareKeyInvalid: {
    tr: 'Paylaşım anahtarı 32 karakterlik onaltılık bir anahtar olmalı',
    en: 'A share key is 32 hexadecimal characters',
  },
} as const;

export type TextKey = keyof typeof texts;

export function t(lang: Lang, key: TextKey): string {
  return texts[key][lang];
}

export function asLang(code: unknown): Lang {
  return code === 'tr' ? 'tr' : 'en';
}
