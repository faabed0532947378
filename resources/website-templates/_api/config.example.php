<?php
// The relay's settings. A site build writes the real api/config.php from the
// studio's relay fields; this file only shows its shape. Never publish the
// real file: it holds the database password and the relay secret.
return [
    'db_host' => 'localhost',
    'db_name' => 'relay',
    'db_user' => 'relay',
    'db_pass' => 'change-me',
    'secret'  => 'change-me',
    'site_id' => 'default',
    'notify_email' => '',
    'rate_limit_max' => 30,
    'rate_limit_seconds' => 600,
    'cors_origin' => '*',
];
