export type Lang = 'en' | 'ru';

export const LANGS: readonly Lang[] = ['en', 'ru'];

export function isLang(v: unknown): v is Lang {
  return v === 'en' || v === 'ru';
}

const en = {
  // tabs and connection status
  tab_home: 'Home',
  tab_vouchers: 'Vouchers',
  tab_servers: 'Servers',
  tab_settings: 'Settings',
  status_connected: 'Connected',
  status_connecting: 'Connecting…',
  status_disconnected: 'Disconnected',
  // home rows, voucher labels, service error
  voucher: 'Voucher',
  server: 'Server',
  not_selected: 'Not selected',
  perpetual: 'Perpetual',
  voucher_default: 'Voucher',
  expires_until: 'until {date}',
  ipc_error: "Couldn't reach the VANTEL VPN service. Check that the service is running.",
  // vouchers screen
  vouchers_title: 'Vouchers',
  vouchers_subtitle: 'Manage your vouchers',
  vouchers_empty: 'No vouchers. Tap «+» to add one.',
  voucher_expired: 'Expired',
  voucher_n: 'Voucher {n}',
  selected: '✔ Selected',
  delete: 'Delete',
  add_voucher: 'Add voucher',
  paste_jwt: 'Paste JWT voucher…',
  cancel: 'Cancel',
  add: 'Add',
  // servers screen and the lock notice
  servers_title: 'Servers',
  servers_subtitle: 'Choose the best server',
  servers_pick_voucher_first: 'Select a voucher in the «Vouchers» tab first.',
  servers_loading: 'Loading servers…',
  servers_load_failed: 'Failed to load servers: {error}',
  servers_empty: 'Voucher has no available servers.',
  locked_while_connected: 'Disconnect first to change voucher or server.',
  // tray (shown by the app's tray, kept here with the same wording)
  tray_open: 'Open',
  tray_disconnect: 'Disconnect',
  tray_quit: 'Quit',
  tray_tooltip_connected: 'VANTEL VPN — Connected',
  tray_tooltip_disconnected: 'VANTEL VPN — Disconnected',
  // settings screen
  settings_title: 'Settings',
  settings_subtitle: 'App preferences',
  settings_language: 'Language',
  settings_language_en: 'English',
  settings_language_ru: 'Русский',
  settings_about: 'About',
  settings_version: 'Version',
  // updates section
  update_section_title: 'Updates',
  update_check_button: 'Check for updates',
  update_checking: 'Checking…',
  update_up_to_date: 'You are up to date',
  update_available: 'Version {version} is available',
  update_download: 'Download',
  update_downloading: 'Downloading… {percent}%',
  update_install: 'Install',
  update_installing: 'Launching installer…',
  update_error: 'Update error: {message}',
  update_last_checked: 'Last checked: {time}',
  // the connect button's accessible name: what a press does
  connect_button_connect: 'Connect',
  connect_button_disconnect: 'Disconnect',
  connect_button_connecting: 'Connecting…',
  connect_button_unavailable: 'Connect: choose a voucher and a server first',
  // why a connect failed
  connect_failed_voucher: 'The server refused the voucher, or the voucher has expired.',
  connect_failed_unreachable: "The server can't be reached.",
  connect_failed_key: "The server's key does not match the server list.",
  connect_failed_tls: 'The secure connection to the server failed (TLS or certificate).',
  connect_failed_other: "Couldn't connect.",
  connect_failed_details: 'Details: {message}',
  connect_retry: 'Retry',
  connect_choose_server: 'Choose another server',
  home_voucher_expired: 'The selected voucher has expired. Choose another one before connecting.',
  // reconnecting after a drop, and a service that does not answer
  reconnect_status: 'Reconnecting…',
  reconnect_cause_lost: 'The connection was lost.',
  reconnect_next_try: 'Next try in {seconds} s',
  reconnect_trying: 'Trying now…',
  reconnect_button_cancel: 'Cancel reconnecting',
  service_state_unknown: 'State unknown',
  service_button_waiting: 'Waiting for the VANTEL VPN service',
};

export type TextKey = keyof typeof en;

const ru: Record<TextKey, string> = {
  tab_home: 'Главная',
  tab_vouchers: 'Ваучеры',
  tab_servers: 'Серверы',
  tab_settings: 'Настройки',
  status_connected: 'Подключено',
  status_connecting: 'Подключение…',
  status_disconnected: 'Не подключено',
  voucher: 'Ваучер',
  server: 'Сервер',
  not_selected: 'Не выбран',
  perpetual: 'Бессрочно',
  voucher_default: 'Ваучер',
  expires_until: 'до {date}',
  ipc_error: 'Не удалось связаться с сервисом VANTEL VPN. Проверьте, что служба запущена.',
  vouchers_title: 'Ваучеры',
  vouchers_subtitle: 'Управляйте своими ваучерами',
  vouchers_empty: 'Нет ваучеров. Нажмите «+», чтобы добавить.',
  voucher_expired: 'Истёк',
  voucher_n: 'Ваучер {n}',
  selected: '✔ Выбран',
  delete: 'Удалить',
  add_voucher: 'Добавить ваучер',
  paste_jwt: 'Вставьте JWT-ваучер…',
  cancel: 'Отмена',
  add: 'Добавить',
  servers_title: 'Серверы',
  servers_subtitle: 'Выберите оптимальный сервер',
  servers_pick_voucher_first: 'Сначала выберите ваучер на вкладке «Ваучеры».',
  servers_loading: 'Загрузка серверов…',
  servers_load_failed: 'Не удалось загрузить серверы: {error}',
  servers_empty: 'В ваучере нет доступных серверов.',
  locked_while_connected: 'Отключитесь, чтобы изменить ваучер или сервер.',
  tray_open: 'Открыть',
  tray_disconnect: 'Отключиться',
  tray_quit: 'Выход',
  tray_tooltip_connected: 'VANTEL VPN — Подключено',
  tray_tooltip_disconnected: 'VANTEL VPN — Не подключено',
  settings_title: 'Настройки',
  settings_subtitle: 'Параметры приложения',
  settings_language: 'Язык',
  settings_language_en: 'English',
  settings_language_ru: 'Русский',
  settings_about: 'О приложении',
  settings_version: 'Версия',
  update_section_title: 'Обновления',
  update_check_button: 'Проверить обновления',
  update_checking: 'Проверка…',
  update_up_to_date: 'Установлена последняя версия',
  update_available: 'Доступна версия {version}',
  update_download: 'Скачать',
  update_downloading: 'Загрузка… {percent}%',
  update_install: 'Установить',
  update_installing: 'Запуск установщика…',
  update_error: 'Ошибка обновления: {message}',
  update_last_checked: 'Последняя проверка: {time}',
  connect_button_connect: 'Подключиться',
  connect_button_disconnect: 'Отключиться',
  connect_button_connecting: 'Подключение…',
  connect_button_unavailable: 'Подключиться: сначала выберите ваучер и сервер',
  connect_failed_voucher: 'Сервер отклонил ваучер, или срок его действия истёк.',
  connect_failed_unreachable: 'Сервер недоступен.',
  connect_failed_key: 'Ключ сервера не совпадает со списком серверов.',
  connect_failed_tls: 'Не удалось установить защищённое соединение с сервером (TLS или сертификат).',
  connect_failed_other: 'Не удалось подключиться.',
  connect_failed_details: 'Подробности: {message}',
  connect_retry: 'Повторить',
  connect_choose_server: 'Выбрать другой сервер',
  home_voucher_expired: 'Срок действия выбранного ваучера истёк. Выберите другой перед подключением.',
  reconnect_status: 'Переподключение…',
  reconnect_cause_lost: 'Соединение прервалось.',
  reconnect_next_try: 'Следующая попытка через {seconds} с',
  reconnect_trying: 'Пробуем сейчас…',
  reconnect_button_cancel: 'Отменить переподключение',
  service_state_unknown: 'Состояние неизвестно',
  service_button_waiting: 'Ожидание сервиса VANTEL VPN',
};

export const TABLES: Record<Lang, Partial<Record<string, string>>> = { en, ru };

export type Values = Record<string, string | number | boolean>;

/** Looks a key up in the language's table, then in English, then gives the key itself; fills {name} placeholders. */
export function translate(lang: Lang, key: string, values?: Values): string {
  const own = Object.hasOwn(TABLES[lang], key) ? TABLES[lang][key] : undefined;
  const fallback = Object.hasOwn(TABLES.en, key) ? TABLES.en[key] : undefined;
  let text = own ?? fallback ?? key;
  if (values) {
    for (const [name, value] of Object.entries(values)) {
      text = text.split(`{${name}}`).join(String(value));
    }
  }
  return text;
}
