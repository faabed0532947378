<?php
// Short tracking links: /t/SLUG (rewritten by .htaccess to t.php?s=SLUG)
// counts one visit of the link and redirects to its target.
declare(strict_types=1);

$config = require __DIR__ . '/config.php';

$slug = isset($_GET['s']) ? (string)$_GET['s'] : '';
if (!preg_match('/^[A-Za-z0-9_-]{1,64}$/', $slug)) {
    http_response_code(404);
    exit('Unknown link');
}

try {
    $pdo = new PDO(
        'mysql:host=' . $config['db_host'] . ';dbname=' . $config['db_name'] . ';charset=utf8mb4',
        $config['db_user'],
        $config['db_pass'],
        [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION]
    );
    $find = $pdo->prepare('SELECT target_url FROM tracking_links WHERE site_id = ? AND slug = ?');
    $find->execute([$config['site_id'], $slug]);
    $target = $find->fetchColumn();
    if ($target === false || !preg_match('#^https?://#i', (string)$target)) {
        http_response_code(404);
        exit('Unknown link');
    }
    $count = $pdo->prepare(
        'INSERT INTO tracking_visits (site_id, slug, visited_at, referrer) VALUES (?, ?, NOW(), ?)'
    );
    $count->execute([$config['site_id'], $slug, substr((string)($_SERVER['HTTP_REFERER'] ?? ''), 0, 500)]);
} catch (Throwable $e) {
    http_response_code(503);
    exit('Link service unavailable');
}

$query = $_GET;
unset($query['s']);
$location = (string)$target;
if ($query) {
    $location .= (strpos($location, '?') === false ? '?' : '&') . http_build_query($query);
}
header('Location: ' . $location, true, 302);
